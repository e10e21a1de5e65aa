#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/channel.hpp"
#include "ui/context.hpp"
#include "ui/dialog.hpp"
#include "ui/diff.hpp"
#include "ui/host.hpp"
#include "ui/node.hpp"
#include "ui/signal.hpp"
#include "ui/timer.hpp"

namespace vesk::ui {

// Renders the root component, sends patch batches to the page, routes the page's events to the
// handlers of the current tree, and runs timers, channel pumps and effects, all on the
// interface thread. Application code runs only from here, one piece at a time, and each piece
// ends with at most one render.
class Runtime {
  public:
    Runtime(Host& host, std::function<Node()> root);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime rendering, dispatching or ticking on this thread, else the last one created
    // on it; null when there is none.
    static Runtime* current();

    // The page is (re)loaded: send the whole tree.
    void page_ready();
    // Routes one event to the handler of `node` in the current tree. Events for nodes that no
    // longer exist, clicks on nodes rendered disabled and anything while a native dialog is open
    // are dropped. Returns whether a handler ran.
    bool dispatch(std::uint32_t node, const Event& event, std::uint64_t seq = 0);
    // Called by the host on the interface thread after `Host::wake`: runs the channel pumps,
    // applying the values already received (a bounded number per wake) and then rendering once.
    void on_wake();

    // Renders now (also before the page is ready, without sending).
    void render();
    const Node* tree() const { return tree_ ? &*tree_ : nullptr; }
    const Node* find(std::uint32_t id) const;
    bool in_modal() const { return modal_ > 0; }
    std::uint64_t renders() const { return renders_; }

    // Starts a pump: every received value is handed to `apply` on the interface thread, in the
    // order sent; values that arrive together share one render. The pump stops when the channel
    // is closed or the runtime ends.
    template <typename T>
    void pump(Receiver<T> rx, std::function<void(T)> apply) {
        auto shared = std::make_shared<Receiver<T>>(std::move(rx));
        auto token = wake_token_;
        shared->set_wake([token] { token->wake(); });
        pumps_.push_back(Pump{[shared, apply = std::move(apply)]() -> int {
            auto v = shared->try_recv();
            if (v) {
                apply(std::move(*v));
                return 1;
            }
            return shared->closed() ? -1 : 0;
        }});
        wake_token_->wake();
    }

    // Runs `tick` every `period` on the interface thread (the first tick at once when
    // `tick_now`); ticks that fall while a native dialog is open are skipped.
    Timer every(std::chrono::milliseconds period, std::function<void()> tick,
                bool tick_now = false);

    // Modal native dialogs. While one is open no event, pump or timer runs application code.
    std::vector<std::filesystem::path> choose_folders(const DialogOptions& options, bool multiple);
    std::optional<std::filesystem::path> save_file(const DialogOptions& options);
    std::optional<std::filesystem::path> open_file(const DialogOptions& options);

    // Component-local values under a stable key, made on first use.
    template <typename T, typename Init>
    T& local(const std::string& key, Init&& init) {
        auto it = locals_.find(key);
        if (it == locals_.end()) {
            auto holder = std::make_shared<T>(std::forward<Init>(init)());
            it = locals_.emplace(key, std::any(holder)).first;
        }
        auto* holder = std::any_cast<std::shared_ptr<T>>(&it->second);
        if (!holder) throw std::logic_error("ui: local key '" + key + "' used with another type");
        return **holder;
    }

    // A key for one instance of a component that keeps state: `name` under the memo (or the
    // root) whose render asks for it, numbered in the order that render asks. It stays the same
    // while the instance keeps its place, and two instances never share it.
    std::string instance_key(std::string_view name);

    // State of a mounted instance whose subtree is the memo `memo_key`: made on first use, and
    // freed by the first render after which that memo is no longer in the committed tree.
    template <typename T, typename Init>
    T& mounted_local(const std::string& memo_key, Init&& init) {
        auto it = mounted_.find(memo_key);
        if (it == mounted_.end()) {
            auto holder = std::make_shared<T>(std::forward<Init>(init)());
            it = mounted_.emplace(memo_key, std::any(holder)).first;
        }
        auto* holder = std::any_cast<std::shared_ptr<T>>(&it->second);
        if (!holder)
            throw std::logic_error("ui: mounted key '" + memo_key + "' used with another type");
        return **holder;
    }

    // A subtree that renders again only when `deps` changed (compared with ==) since the render
    // that last produced it under `key` (unique across the runtime). While they are equal the
    // committed subtree, handlers included, is kept as it is: `fn` must depend on nothing else.
    template <typename D, typename F>
    Node memo(const std::string& key, const D& deps, F&& fn) {
        if (!rendering_)
            return std::forward<F>(fn)();  // a placeholder only means something in a render
        MemoEntry& e = memo_entry(key);
        bool twice = e.render == render_serial_;
        e.render = render_serial_;
        if (!twice && e.node && e.committed == committed_serial_) {
            if (const D* old = std::any_cast<D>(&e.deps); old && *old == deps) {
                Node p;
                p.kind = e.node->kind;
                p.tag = e.node->tag;
                p.key = e.node->key;
                p.reuse = e.node;
                p.memo = &e;
                return p;
            }
        }
        InstanceScope scope(*this, key);
        Node n = std::forward<F>(fn)();
        if (!twice) {
            e.deps = deps;
            e.inner = static_cast<MemoEntry*>(const_cast<void*>(n.memo));
            n.memo = &e;
        }
        return n;
    }

    // Runs `fn` once after the current render has been committed.
    void after_render(std::function<void()> fn) { effects_.push_back(std::move(fn)); }

    void request_render();

  private:
    friend std::shared_ptr<detail::Scheduler> detail::current_scheduler();
    struct Pump {
        std::function<int()> step;  // 1 handled one, 0 empty, -1 closed
    };
    struct MemoEntry {
        std::any deps;
        const Node* node = nullptr;  // valid while `committed` is the committed tree's render
        std::uint64_t committed = 0;
        std::uint64_t render = 0;  // the render that last asked for it
        std::size_t order = 0;     // its place among the memos that render asked for
        // The memo nested directly in this one, whose subtree is this one's: recorded with it.
        MemoEntry* inner = nullptr;
    };
    using MemoMap = std::pmr::unordered_map<std::string, MemoEntry>;
    struct WakeToken {
        std::mutex mutex;
        Host* host;
        bool pending = false;
        void wake();
    };
    class Enter;
    // The instances a render (of the root, or of one memo) asks for, by name. Every memo that
    // renders opens one, so it costs nothing until an instance is asked for.
    struct InstanceFrame {
        const std::string* key;  // outlives the frame
        std::vector<std::pair<std::string, std::uint32_t>> counts;
    };
    class InstanceScope {
      public:
        InstanceScope(Runtime& rt, const std::string& key) : rt_(rt) {
            rt_.instance_frames_.push_back({&key, {}});
        }
        ~InstanceScope() { rt_.instance_frames_.pop_back(); }
        InstanceScope(const InstanceScope&) = delete;
        InstanceScope& operator=(const InstanceScope&) = delete;

      private:
        Runtime& rt_;
    };

    void commit_pending();
    void run_pumps();
    bool record_memos(Node& n, bool taken_over);
    MemoEntry& memo_entry(const std::string& key);
    template <typename F>
    auto modal(F&& f);

    Host& host_;
    std::function<Node()> root_;
    std::optional<Node> tree_;
    Differ differ_;
    std::shared_ptr<detail::Scheduler> scheduler_;
    std::shared_ptr<WakeToken> wake_token_;
    std::unordered_map<std::string, std::any> locals_;
    std::unordered_map<std::string, std::any> mounted_;  // by memo key
    std::vector<InstanceFrame> instance_frames_;
    // Entries live side by side in a pool: a render looks every one of them up, usually after
    // the interface has been idle and the caches hold other things.
    std::pmr::unsynchronized_pool_resource memo_pool_;
    MemoMap memos_{&memo_pool_};
    // The memos asked for by this render and by the previous one, in order: a render asks for
    // them in much the same order every time, so the previous order is tried before hashing.
    std::vector<MemoMap::value_type*> memo_order_;
    std::vector<MemoMap::value_type*> memo_previous_;
    std::size_t memo_cursor_ = 0;
    std::uint64_t render_serial_ = 0;
    std::uint64_t committed_serial_ = 0;
    std::size_t live_memos_ = 0;
    bool rendering_ = false;
    std::vector<std::function<void()>> effects_;
    std::vector<Pump> pumps_;
    std::shared_ptr<bool> alive_;
    bool ready_ = false;
    bool dirty_ = false;
    bool full_ = true;
    int depth_ = 0;
    int modal_ = 0;
    std::uint64_t ack_ = 0;
    std::uint64_t renders_ = 0;
    Runtime* previous_ambient_ = nullptr;
};

}  // namespace vesk::ui
