// Runs a real plan so that a test can kill it part-way through.
// Usage: vesk_plan_runner <source folder> <target folder> <count> <move|copy>
// Moves or copies <source>/<i>.mxf to <target>/renamed_<i>.mxf for i in [0, count), journaling
// in the target folder. Each item takes at least 100 µs, like a file on a slow volume, so that
// the items rather than the journal's set-up fill the run. Prints "ready" when the plan starts.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/pipeline/plan.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <source> <target> <count> <move|copy>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path source = argv[1];
    const std::filesystem::path target = argv[2];
    const int count = std::stoi(argv[3]);
    std::vector<vesk::pipeline::PlanItem> plan;
    for (int i = 0; i < count; ++i) {
        vesk::pipeline::PlanItem item;
        item.file.path = source / (std::to_string(i) + ".mxf");
        item.file.file_name = item.file.path.filename();
        item.target = target / ("renamed_" + std::to_string(i) + ".mxf");
        plan.push_back(std::move(item));
    }
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 3;
    auto report = vesk::pipeline::execute_plan(plan, argv[4], target, [](const auto&) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().display().c_str());
        return 1;
    }
    return report->failed.empty() ? 0 : 1;
}
