#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dom_model.hpp"
#include "ui/runtime.hpp"

namespace vesk::ui {

// Renders components without a browser. Every batch is applied to a DomModel and checked against
// the rendered tree, so each component test also exercises the diff. Events bubble as on the
// page (target first, then each ancestor with a listener, until one stops propagation); timers
// run on a virtual clock; native dialogs answer from a script.
class TestRuntime : public Host {
  public:
    explicit TestRuntime(std::function<Node()> root);
    ~TestRuntime() override;

    Runtime& runtime() { return *runtime_; }
    const Node& tree() const;
    const DomModel& dom() const { return dom_; }
    const std::vector<std::string>& batches() const { return batches_; }

    // Finding nodes in the current tree (document order). By text: the innermost element whose
    // whole text is `text`.
    const Node* by_class(std::string_view cls) const;
    std::vector<const Node*> all_by_class(std::string_view cls) const;
    const Node* by_text(std::string_view text) const;
    const Node* by_key(std::string_view key) const;
    const Node* by_tag(std::string_view tag) const;

    // Events, as the page sends them. Each returns whether any handler ran. A null node (not
    // found) throws, so a test cannot silently fire at nothing.
    bool click(const Node* node);
    bool input(const Node* node, std::string value);
    bool change(const Node* node, std::string value);
    bool toggle(const Node* node, bool checked);
    bool keydown(const Node* node, std::string key);
    bool drop(const Node* node, std::vector<std::filesystem::path> paths);
    bool fire(const Node* node, Event event);
    // Sends an event to one node id without bubbling (as a late message from the page would).
    bool send(std::uint32_t id, Event event);

    // Runs what the shell's main loop would: pending wakes (channel pumps) and due timers.
    void pump();
    // Pumps until `done` holds or `timeout` passes (for worker threads); gives `done()`.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Moves the virtual clock and fires the timers that fall due, in order.
    void advance(std::chrono::milliseconds by);
    std::size_t active_timers() const { return timers_.size(); }

    // Answers for the next native dialogs, in order; without an answer a dialog is cancelled.
    void answer_folders(std::vector<std::filesystem::path> folders);
    void answer_file(std::optional<std::filesystem::path> file);
    struct DialogCall {
        std::string kind;  // "folders", "folder", "save", "open"
        DialogOptions options;
    };
    const std::vector<DialogCall>& dialogs() const { return dialog_calls_; }
    // Runs while a dialog is "open", to probe what may run then.
    std::function<void()> while_dialog_open;

    // Host
    void send_batch(std::string batch) override;
    void wake() override { wake_.store(true); }
    TimerId start_timer(std::chrono::milliseconds first, std::chrono::milliseconds period,
                        std::function<void()> tick) override;
    void stop_timer(TimerId id) override { timers_.erase(id); }
    std::vector<std::filesystem::path> choose_folders(const DialogOptions& options,
                                                      bool multiple) override;
    std::optional<std::filesystem::path> save_file(const DialogOptions& options) override;
    std::optional<std::filesystem::path> open_file(const DialogOptions& options) override;

  private:
    struct TimerEntry {
        std::chrono::milliseconds due;
        std::chrono::milliseconds period;
        std::function<void()> tick;
    };
    bool fire_chain(const Node* node, const Event& event);
    void fire_due();
    const Node* need(const Node* node) const;

    DomModel dom_;
    std::vector<std::string> batches_;
    std::atomic<bool> wake_{false};
    std::chrono::milliseconds now_{0};
    std::map<TimerId, TimerEntry> timers_;
    TimerId next_timer_ = 1;
    std::uint64_t seq_ = 0;
    std::deque<std::vector<std::filesystem::path>> folder_answers_;
    std::deque<std::optional<std::filesystem::path>> file_answers_;
    std::vector<DialogCall> dialog_calls_;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace vesk::ui
