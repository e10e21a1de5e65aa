// Returns from main while a reader of the history is stuck on the folder it is given, on a share
// that does not answer, and stays in its exit until that reader has ended: the test answering the
// share then sees whether a thread released during the exit touches anything freed. Prints
// "exiting" once every static is destroyed, then "released" once the reader's thread has ended.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/worker.hpp"
#include "engine/storage_calls.hpp"
#include "tests/common/proc_status.hpp"
#include "ui/channel.hpp"

namespace {

long g_threads = 0;

void wait_for_the_reader() {
    std::puts("exiting");
    std::fflush(stdout);
    const long left = vesk::testing::proc_status_at_most("Threads", g_threads);
    std::puts(left > g_threads ? "still stuck" : "released");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesk;
    if (argc != 2) return 2;
    g_threads = testing::proc_status("Threads");
    // Before anything of the program's: it runs once all of that is destroyed.
    std::atexit(wait_for_the_reader);
    auto [tx, rx] = ui::channel<worker::JobEvent>();
    const auto loads = worker::load_history_folders(tx, {argv[1]});
    for (int i = 0; !storage::out_for(loads.at(0).reader); ++i) {
        if (i == 1000) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
