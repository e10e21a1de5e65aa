/*
 * Compares and tests paths by walking their components over the native text, without allocating
 * and without resolving anything. Components yields the root, a leading ".", ".." and names,
 * skipping empty and inner "." parts. The three comparisons each drive two walkers in step and
 * stop at the first difference or at an end.
 */
#include "engine/paths.hpp"

#include <optional>
#include <utility>

#include <cstdint>

#include "text/utf8.hpp"

namespace vesk::paths {

namespace {

// Bytes are compared unsigned, so bytes above 0x7F sort after ASCII whatever the signedness of
// char; on an equal common prefix the shorter text comes first, so "A" sorts before "A B".
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x <=> y;
    }
    return a.size() <=> b.size();
}

// One component of a path. The root sorts before "." and "..", which sort before names.
struct Component {
    enum Kind { Root, Current, Parent, Name } kind;
    std::string_view text;

    std::strong_ordering operator<=>(const Component& other) const {
        // The kind decides first; text is compared only between components of the same kind.
        if (kind != other.kind) return kind <=> other.kind;
        return compare_bytes(text, other.text);
    }
};

// Walks a path's components without allocating: repeated and trailing separators add nothing,
// and "." counts only at the start of a relative path.
class Components {
  public:
    explicit Components(std::string_view text) : rest_(text) {}

    std::optional<Component> next() {
        // A '/' counts as the root only before anything else is read; later slashes are
        // separators.
        if (start_ && !rest_.empty() && rest_.front() == '/') {
            start_ = false;
            rest_.remove_prefix(1);
            return Component{Component::Root, "/"};
        }
        while (!rest_.empty()) {
            const auto slash = rest_.find('/');
            const auto part = rest_.substr(0, slash);
            rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash + 1);
            // Only the first part can be a leading ".": "./a" yields Current, while "a/./b" and
            // "/./a" drop the ".".
            const bool at_start = std::exchange(start_, false);
            if (part.empty()) continue;
            if (part == ".") {
                if (at_start) return Component{Component::Current, part};
                continue;
            }
            if (part == "..") return Component{Component::Parent, part};
            return Component{Component::Name, part};
        }
        return std::nullopt;
    }

  private:
    std::string_view rest_;
    bool start_ = true;
};

}  // namespace

std::strong_ordering compare_components(const std::filesystem::path& a,
                                        const std::filesystem::path& b) {
    Components ia(a.native());
    Components ib(b.native());
    for (;;) {
        auto x = ia.next();
        auto y = ib.next();
        // If both walks end, the paths are equal; otherwise the one that ended first sorts before,
        // so "a" comes before "a/b".
        if (!x || !y) return x.has_value() <=> y.has_value();
        if (auto order = *x <=> *y; order != 0) return order;
    }
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return compare_components(a, b) == 0;
}

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    Components ip(path.native());
    Components iff(folder.native());
    for (;;) {
        auto f = iff.next();
        // Every component of the folder has matched; a folder with no components contains every
        // path.
        if (!f) return true;
        auto x = ip.next();
        if (!x || (*x <=> *f) != 0) return false;
    }
}

std::string display(const std::filesystem::path& path) {
    return text::lossy(path.native());
}

}  // namespace vesk::paths
