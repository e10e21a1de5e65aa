#include "ui/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace vesk::ui {

namespace {
thread_local Runtime* t_current = nullptr;
thread_local Runtime* t_ambient = nullptr;

// A runaway effect that writes on every render must not lock the interface thread.
constexpr int kMaxSettleRounds = 32;
// Values one wake may apply before the host's own events get their turn again.
constexpr int kMaxPumpStepsPerWake = 64;

Node* find_node(Node& n, std::uint32_t id) {
    if (n.id == id) return &n;
    for (auto& c : n.children)
        if (Node* hit = find_node(c, id)) return hit;
    return nullptr;
}
}  // namespace

void detail::Scheduler::request_render() {
    if (runtime) runtime->request_render();
}

std::shared_ptr<detail::Scheduler> detail::current_scheduler() {
    Runtime* rt = Runtime::current();
    return rt ? rt->scheduler_ : nullptr;
}

// Marks application code running on this runtime: writes only mark it dirty.
class Runtime::Enter {
  public:
    explicit Enter(Runtime& rt) : rt_(rt), saved_(t_current) {
        t_current = &rt;
        ++rt.depth_;
    }
    ~Enter() {
        --rt_.depth_;
        t_current = saved_;
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

  private:
    Runtime& rt_;
    Runtime* saved_;
};

void Runtime::WakeToken::wake() {
    Host* h = nullptr;
    {
        std::lock_guard lock(mutex);
        if (pending || !host) return;
        pending = true;
        h = host;
    }
    h->wake();
}

Runtime::Runtime(Host& host, std::function<Node()> root)
    : host_(host),
      root_(std::move(root)),
      scheduler_(std::make_shared<detail::Scheduler>()),
      wake_token_(std::make_shared<WakeToken>()),
      alive_(std::make_shared<bool>(true)) {
    scheduler_->runtime = this;
    wake_token_->host = &host;
    previous_ambient_ = t_ambient;
    t_ambient = this;
}

Runtime::~Runtime() {
    *alive_ = false;
    scheduler_->runtime = nullptr;
    {
        std::lock_guard lock(wake_token_->mutex);
        wake_token_->host = nullptr;
    }
    if (t_ambient == this) t_ambient = previous_ambient_;
    // Locals (signals, timers, senders) go before the pumps; timers check `alive_`.
    mounted_.clear();
    locals_.clear();
    pumps_.clear();
}

Runtime* Runtime::current() {
    return t_current ? t_current : t_ambient;
}

const Node* Runtime::find(std::uint32_t id) const {
    if (!tree_ || id == 0) return nullptr;
    return find_node(const_cast<Node&>(*tree_), id);
}

void Runtime::request_render() {
    dirty_ = true;
    if (depth_ == 0) commit_pending();
}

void Runtime::commit_pending() {
    for (int round = 0; dirty_ && ready_ && depth_ == 0 && round < kMaxSettleRounds; ++round) {
        dirty_ = false;
        render();
    }
}

void Runtime::render() {
    Enter enter(*this);
    ++render_serial_;
    memo_order_.clear();
    memo_cursor_ = 0;
    Node next;
    {
        struct Rendering {
            bool& flag;
            explicit Rendering(bool& f) : flag(f) { flag = true; }
            ~Rendering() { flag = false; }
        } rendering(rendering_);
        static const std::string root_key;
        InstanceScope root_scope(*this, root_key);
        next = root_();
    }
    std::string ops;
    std::size_t count = differ_.diff(full_ || !tree_ ? nullptr : &*tree_, next, ops);
    full_ = false;
    tree_ = std::move(next);
    ++renders_;
    // Memo entries point at their subtree in the new tree. Entries that are in it no longer and
    // were not asked for go, in sweeps once they outnumber the live ones.
    live_memos_ = 0;
    record_memos(*tree_, false);
    committed_serial_ = render_serial_;
    // Instances whose memo left the tree are unmounted: their state goes now.
    for (auto it = mounted_.begin(); it != mounted_.end();) {
        auto m = memos_.find(it->first);
        if (m == memos_.end() || m->second.committed != render_serial_)
            it = mounted_.erase(it);
        else
            ++it;
    }
    if (memos_.size() > 2 * live_memos_ + 64) {
        std::erase_if(memos_, [this](const auto& kv) {
            return kv.second.committed != render_serial_ && kv.second.render != render_serial_;
        });
    }
    // Only entries this render asked for are listed, and the sweep kept those.
    memo_previous_.swap(memo_order_);
    if (ready_ && count > 0) host_.send_batch(make_batch(ack_, ops));
    auto effects = std::exchange(effects_, {});
    for (auto& fn : effects) fn();
}

// Returns whether `n` or a node below it was made by a memo. A subtree the diff took over from
// the committed tree keeps the flags it had, so only the paths down to its memos are walked: a
// one-row change in a long memoised list does not touch every row's nodes.
bool Runtime::record_memos(Node& n, bool taken_over) {
    taken_over = std::exchange(n.kept, false) || taken_over;
    for (auto* e = static_cast<MemoEntry*>(const_cast<void*>(n.memo)); e; e = e->inner) {
        e->node = &n;
        e->committed = render_serial_;
        ++live_memos_;
    }
    if (taken_over) {
        if (n.memo_below)
            for (auto& c : n.children) record_memos(c, true);
        return n.memo || n.memo_below;
    }
    bool below = false;
    for (auto& c : n.children) below = record_memos(c, false) || below;
    n.memo_below = below;
    return n.memo || below;
}

std::string Runtime::instance_key(std::string_view name) {
    if (instance_frames_.empty()) throw std::logic_error("ui: instance_key outside a render");
    InstanceFrame& frame = instance_frames_.back();
    auto it = std::find_if(frame.counts.begin(), frame.counts.end(),
                           [&](const auto& c) { return c.first == name; });
    if (it == frame.counts.end()) it = frame.counts.insert(it, {std::string(name), 0});
    return fmt::format("{}/{}#{}", *frame.key, name, it->second++);
}

Runtime::MemoEntry& Runtime::memo_entry(const std::string& key) {
    MemoMap::value_type* slot = nullptr;
    if (memo_cursor_ < memo_previous_.size() && memo_previous_[memo_cursor_]->first == key) {
        slot = memo_previous_[memo_cursor_];
    } else {
        slot = &*memos_.try_emplace(key).first;
        // Rows inserted or removed: go on from where this one stood last time.
        if (slot->second.render + 1 == render_serial_) memo_cursor_ = slot->second.order;
    }
    ++memo_cursor_;
    slot->second.order = memo_order_.size();
    memo_order_.push_back(slot);
    return slot->second;
}

void Runtime::page_ready() {
    ready_ = true;
    full_ = true;
    dirty_ = true;
    commit_pending();
}

bool Runtime::dispatch(std::uint32_t id, const Event& event, std::uint64_t seq) {
    if (modal_ > 0 || !tree_) return false;
    if (seq > ack_) ack_ = seq;
    Node* node = find_node(*tree_, id);
    if (!node) return false;

    // What the page now shows: the next render is compared against it, so a controlled input
    // is corrected when its handler keeps another value, and left alone when it agrees.
    bool edits = event.type == "input" || event.type == "change";
    if (edits) {
        if (node->value) node->value = event.value;
        if (event.type == "change" && node->checked) node->checked = event.checked;
        dirty_ = true;
    }

    const Listener* listener = node->listener(event.type);
    bool ran = false;
    if (listener && listener->handler && !(event.type == "click" && node->disabled)) {
        Handler handler = listener->handler;  // the tree may be replaced while it runs
        Enter enter(*this);
        try {
            handler(event);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vesk: %s handler failed: %s\n", event.type.c_str(), e.what());
        }
        ran = true;
    }
    commit_pending();
    return ran;
}

void Runtime::on_wake() {
    {
        std::lock_guard lock(wake_token_->mutex);
        wake_token_->pending = false;
    }
    if (modal_ > 0) return;  // the dialog's end wakes again
    run_pumps();
}

void Runtime::run_pumps() {
    // Everything already queued is applied and then rendered once: the state after the batch is
    // the same as after one render per value, only frames nobody could see are skipped. The
    // budget keeps a flood from starving the host's own events; what is left wakes again.
    int budget = kMaxPumpStepsPerWake;
    bool more = false;
    bool closed_any = false;
    for (std::size_t i = 0; i < pumps_.size() && !more; ++i) {
        while (true) {
            if (budget <= 0 || modal_ > 0) {
                more = true;
                break;
            }
            --budget;
            int r;
            {
                Enter enter(*this);
                auto step = pumps_[i].step;  // a handler may start another pump
                try {
                    r = step();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "vesk: pump handler failed: %s\n", e.what());
                    r = 1;
                }
            }
            if (r == -1) {
                pumps_[i].step = nullptr;
                closed_any = true;
            }
            if (r != 1) break;
        }
    }
    if (closed_any) std::erase_if(pumps_, [](const Pump& p) { return !p.step; });
    commit_pending();
    if (more && modal_ == 0) wake_token_->wake();
}

Timer Runtime::every(std::chrono::milliseconds period, std::function<void()> tick, bool tick_now) {
    std::weak_ptr<bool> alive = alive_;
    auto wrapper = [this, alive, tick = std::move(tick)] {
        auto a = alive.lock();
        if (!a || !*a || modal_ > 0) return;
        {
            Enter enter(*this);
            try {
                tick();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "vesk: timer failed: %s\n", e.what());
            }
        }
        commit_pending();
    };
    TimerId id = host_.start_timer(tick_now ? std::chrono::milliseconds(0) : period, period,
                                   std::move(wrapper));
    Timer t;
    t.stop_ = [this, alive, id] {
        auto a = alive.lock();
        if (a && *a) host_.stop_timer(id);
    };
    return t;
}

template <typename F>
auto Runtime::modal(F&& f) {
    struct Guard {
        Runtime& rt;
        explicit Guard(Runtime& r) : rt(r) { ++rt.modal_; }
        ~Guard() {
            if (--rt.modal_ == 0) {
                // Values that arrived meanwhile are waiting in their channels.
                if (!rt.pumps_.empty()) rt.wake_token_->wake();
            }
        }
    } guard(*this);
    return f();
}

std::vector<std::filesystem::path> Runtime::choose_folders(const DialogOptions& options,
                                                           bool multiple) {
    return modal([&] { return host_.choose_folders(options, multiple); });
}

std::optional<std::filesystem::path> Runtime::save_file(const DialogOptions& options) {
    return modal([&] { return host_.save_file(options); });
}

std::optional<std::filesystem::path> Runtime::open_file(const DialogOptions& options) {
    return modal([&] { return host_.open_file(options); });
}

std::vector<std::filesystem::path> pick_folders(const DialogOptions& options) {
    Runtime* rt = Runtime::current();
    return rt ? rt->choose_folders(options, true) : std::vector<std::filesystem::path>{};
}

std::optional<std::filesystem::path> pick_folder(const DialogOptions& options) {
    Runtime* rt = Runtime::current();
    if (!rt) return std::nullopt;
    auto folders = rt->choose_folders(options, false);
    if (folders.empty()) return std::nullopt;
    return folders.front();
}

std::optional<std::filesystem::path> save_file(const DialogOptions& options) {
    Runtime* rt = Runtime::current();
    return rt ? rt->save_file(options) : std::nullopt;
}

std::optional<std::filesystem::path> open_file(const DialogOptions& options) {
    Runtime* rt = Runtime::current();
    return rt ? rt->open_file(options) : std::nullopt;
}

}  // namespace vesk::ui
