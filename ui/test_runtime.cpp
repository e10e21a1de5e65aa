#include "ui/test_runtime.hpp"

#include <stdexcept>
#include <thread>

namespace vesk::ui {

namespace {

void walk(const Node& n, const std::function<bool(const Node&)>& visit) {
    if (visit(n)) return;
    for (const auto& c : n.children) walk(c, visit);
}

bool path_to(const Node& n, std::uint32_t id, std::vector<const Node*>& path) {
    path.push_back(&n);
    if (n.id == id) return true;
    for (const auto& c : n.children)
        if (path_to(c, id, path)) return true;
    path.pop_back();
    return false;
}

}  // namespace

TestRuntime::TestRuntime(std::function<Node()> root)
    : runtime_(std::make_unique<Runtime>(*this, std::move(root))) {
    runtime_->page_ready();
}

TestRuntime::~TestRuntime() {
    runtime_.reset();
}

const Node& TestRuntime::tree() const {
    const Node* t = runtime_->tree();
    if (!t) throw std::logic_error("TestRuntime: nothing rendered");
    return *t;
}

const Node* TestRuntime::by_class(std::string_view cls) const {
    const Node* hit = nullptr;
    walk(tree(), [&](const Node& n) {
        if (hit) return true;
        if (n.has_class(cls)) hit = &n;
        return hit != nullptr;
    });
    return hit;
}

std::vector<const Node*> TestRuntime::all_by_class(std::string_view cls) const {
    std::vector<const Node*> out;
    walk(tree(), [&](const Node& n) {
        if (n.has_class(cls)) out.push_back(&n);
        return false;
    });
    return out;
}

const Node* TestRuntime::by_text(std::string_view text) const {
    const Node* hit = nullptr;
    // Deepest match: keep descending while the text still matches.
    walk(tree(), [&](const Node& n) {
        if (n.is_element() && n.text_content() == text) hit = &n;
        return false;
    });
    return hit;
}

const Node* TestRuntime::by_key(std::string_view key) const {
    const Node* hit = nullptr;
    walk(tree(), [&](const Node& n) {
        if (!hit && n.key && *n.key == key) hit = &n;
        return hit != nullptr;
    });
    return hit;
}

const Node* TestRuntime::by_tag(std::string_view tag) const {
    const Node* hit = nullptr;
    walk(tree(), [&](const Node& n) {
        if (!hit && n.is_element() && n.tag == tag) hit = &n;
        return hit != nullptr;
    });
    return hit;
}

const Node* TestRuntime::need(const Node* node) const {
    if (!node) throw std::logic_error("TestRuntime: event fired at a node that was not found");
    return node;
}

bool TestRuntime::fire_chain(const Node* node, const Event& event) {
    need(node);
    // The chain is fixed before any handler runs, as on the page.
    std::vector<const Node*> path;
    if (!path_to(tree(), node->id, path)) throw std::logic_error("TestRuntime: node not in tree");
    std::vector<std::uint32_t> chain;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Listener* l = (*it)->listener(event.type);
        if (!l) continue;
        chain.push_back((*it)->id);
        if (l->flags & kStopPropagation) break;
    }
    if (event.type == "input" || event.type == "change") {
        // The user's edit is in the DOM before the page reports it.
        if (auto* d = dom_.find(node->id)) {
            if (node->value) d->value = event.value;
            if (event.type == "change" && node->checked) d->checked = event.checked;
        }
    }
    bool ran = false;
    for (auto id : chain) ran = runtime_->dispatch(id, event, ++seq_) || ran;
    if (chain.empty()) runtime_->dispatch(node->id, event, ++seq_);
    return ran;
}

bool TestRuntime::fire(const Node* node, Event event) {
    return fire_chain(node, event);
}

bool TestRuntime::send(std::uint32_t id, Event event) {
    return runtime_->dispatch(id, event, ++seq_);
}

bool TestRuntime::click(const Node* node) {
    return fire(node, Event{.type = "click"});
}

bool TestRuntime::input(const Node* node, std::string value) {
    return fire(node, Event{.type = "input", .value = std::move(value)});
}

bool TestRuntime::change(const Node* node, std::string value) {
    return fire(node, Event{.type = "change", .value = std::move(value)});
}

bool TestRuntime::toggle(const Node* node, bool checked) {
    return fire(node, Event{.type = "change", .value = "on", .checked = checked});
}

bool TestRuntime::keydown(const Node* node, std::string key) {
    return fire(node, Event{.type = "keydown", .key = std::move(key)});
}

bool TestRuntime::drop(const Node* node, std::vector<std::filesystem::path> paths) {
    return fire(node, Event{.type = "drop", .paths = std::move(paths)});
}

void TestRuntime::send_batch(std::string batch) {
    if (auto error = dom_.apply(batch))
        throw std::logic_error("TestRuntime: batch refused: " + *error);
    if (auto diff = dom_.compare(tree()); !diff.empty())
        throw std::logic_error("TestRuntime: page differs from the tree after a batch: " + diff);
    batches_.push_back(std::move(batch));
}

TimerId TestRuntime::start_timer(std::chrono::milliseconds first, std::chrono::milliseconds period,
                                 std::function<void()> tick) {
    TimerId id = next_timer_++;
    timers_.emplace(id, TimerEntry{now_ + first, period, std::move(tick)});
    return id;
}

void TestRuntime::fire_due() {
    while (true) {
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.due <= now_ &&
                (next == timers_.end() || it->second.due < next->second.due))
                next = it;
        if (next == timers_.end()) return;
        next->second.due += std::max(next->second.period, std::chrono::milliseconds(1));
        auto tick = next->second.tick;  // the tick may stop its own timer
        tick();
    }
}

void TestRuntime::pump() {
    for (int i = 0; i < 10000 && wake_.exchange(false); ++i) runtime_->on_wake();
    fire_due();
}

bool TestRuntime::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TestRuntime::advance(std::chrono::milliseconds by) {
    auto target = now_ + by;
    // Step from due time to due time so that ticks see their own moment.
    while (true) {
        std::optional<std::chrono::milliseconds> next;
        for (auto& [id, t] : timers_)
            if (t.due <= target && (!next || t.due < *next)) next = t.due;
        if (!next) break;
        now_ = std::max(now_, *next);
        fire_due();
    }
    now_ = target;
}

void TestRuntime::answer_folders(std::vector<std::filesystem::path> folders) {
    folder_answers_.push_back(std::move(folders));
}

void TestRuntime::answer_file(std::optional<std::filesystem::path> file) {
    file_answers_.push_back(std::move(file));
}

std::vector<std::filesystem::path> TestRuntime::choose_folders(const DialogOptions& options,
                                                               bool multiple) {
    dialog_calls_.push_back({multiple ? "folders" : "folder", options});
    if (while_dialog_open) while_dialog_open();
    if (folder_answers_.empty()) return {};
    auto answer = std::move(folder_answers_.front());
    folder_answers_.pop_front();
    if (!multiple && answer.size() > 1) answer.resize(1);
    return answer;
}

std::optional<std::filesystem::path> TestRuntime::save_file(const DialogOptions& options) {
    dialog_calls_.push_back({"save", options});
    if (while_dialog_open) while_dialog_open();
    if (file_answers_.empty()) return std::nullopt;
    auto answer = std::move(file_answers_.front());
    file_answers_.pop_front();
    return answer;
}

std::optional<std::filesystem::path> TestRuntime::open_file(const DialogOptions& options) {
    dialog_calls_.push_back({"open", options});
    if (while_dialog_open) while_dialog_open();
    if (file_answers_.empty()) return std::nullopt;
    auto answer = std::move(file_answers_.front());
    file_answers_.pop_front();
    return answer;
}

}  // namespace vesk::ui
