#include "support/headless/update_manager.hpp"

namespace vesk {

using updater::TryRecv;

bool UpdateManager::busy() const {
    return status.is<UpdateStatus::Checking>() || status.is<UpdateStatus::Installing>();
}

void UpdateManager::check_now() {
    if (busy()) return;
    status.value = UpdateStatus::Checking{};
    manual_check = true;
    check_rx = updater::Updater::spawn_check(config);
    window_open = true;
}

void UpdateManager::maybe_startup_check() {
    if (!startup_check_pending || busy()) return;
    startup_check_pending = false;
    status.value = UpdateStatus::Checking{};
    manual_check = false;
    check_rx = updater::Updater::spawn_check(config);
}

void UpdateManager::start_install() {
    const auto* available = status.get<UpdateStatus::Available>();
    if (!available) return;
    updater::UpdateInfo info = available->info;
    status.value = UpdateStatus::Installing{};
    install_rx = updater::Updater::spawn_install(std::move(info));
}

void UpdateManager::poll() {
    if (check_rx) {
        std::optional<updater::CheckResult> result;
        if (check_rx->try_recv(result) == TryRecv::Value) {
            check_rx.reset();
            std::visit(
                [this](auto&& r) {
                    using T = std::decay_t<decltype(r)>;
                    if constexpr (std::is_same_v<T, updater::CheckResult::NoRelease>) {
                        status.value = UpdateStatus::UpToDate{};
                    } else if constexpr (std::is_same_v<T, updater::CheckResult::Failure>) {
                        status.value = UpdateStatus::CheckFailed{std::move(r.message)};
                    } else {
                        status.value = UpdateStatus::Available{std::move(r)};
                        if (!manual_check) window_open = true;
                    }
                },
                std::move(result->value));
        }
    }

    if (install_rx) {
        std::optional<updater::UpdateInstallEvent::Finished> finished;
        for (;;) {
            std::optional<updater::UpdateInstallEvent> event;
            if (install_rx->try_recv(event) != TryRecv::Value) break;
            if (auto* progress =
                    std::get_if<updater::UpdateInstallEvent::Progress>(&event->value)) {
                status.value = UpdateStatus::Installing{progress->progress};
            } else {
                finished = std::get<updater::UpdateInstallEvent::Finished>(std::move(event->value));
            }
        }
        if (finished) {
            install_rx.reset();
            if (finished->error) {
                status.value = UpdateStatus::InstallFailed{std::move(*finished->error)};
            } else {
                status.value = UpdateStatus::Installed{std::move(finished->notes)};
            }
        }
    }
}

}  // namespace vesk
