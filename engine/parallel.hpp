#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::parallel {

// Runs `work(from, to)` over [0, total) in contiguous parts on up to `max_threads` threads, the
// caller's among them, and only with at least `min_per_part` items in each part. Returns once
// every part has finished; then the first part's failure, if any, is thrown. A thread that
// cannot be started leaves its part to the caller.
template <typename Work>
void for_ranges(std::size_t total, std::size_t min_per_part, std::size_t max_threads, Work&& work) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = (total + std::max<std::size_t>(min_per_part, 1) - 1) /
                               std::max<std::size_t>(min_per_part, 1);
    const std::size_t parts = std::min({max_threads, hardware, wanted});
    if (parts <= 1) {
        work(std::size_t{0}, total);
        return;
    }
    std::vector<std::exception_ptr> failures(parts);
    auto run = [&](std::size_t p) {
        try {
            work(total * p / parts, total * (p + 1) / parts);
        } catch (...) {
            failures[p] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    std::size_t p = 1;
    for (; p < parts; ++p) {
        try {
            helpers.emplace_back(run, p);
        } catch (const std::system_error&) {
            break;
        }
    }
    for (std::size_t rest = p; rest < parts; ++rest) run(rest);
    run(0);
    for (auto& t : helpers) t.join();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace vesk::parallel
