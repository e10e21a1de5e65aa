/*
 * Declares the engine's error value and `Result`, which holds either a value or an `Error`.
 * `Error` pairs a `Kind` with one string, and its named constructors fix the kind. `Result<T>`
 * keeps a variant whose index 0 is the value and index 1 the error; `Result<void>` keeps only an
 * error and a flag. Callers test `ok()` or the bool conversion before `value()` or `error()`,
 * which assert that state.
 */
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk {

// The one error type of every fallible engine operation. `display()` is the text the
// interface shows.
class Error {
  public:
    enum class Kind {
        Io,
        Json,
        Memory,
        Metadata,
        MxfNative,
        InvalidPattern,
        MissingField,
        FileOperation,
        Other,
    };

    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static Error Io(std::string message) { return {Kind::Io, std::move(message)}; }
    static Error Json(std::string message) { return {Kind::Json, std::move(message)}; }
    static Error Memory(std::string message) { return {Kind::Memory, std::move(message)}; }
    static Error Metadata(std::string message) { return {Kind::Metadata, std::move(message)}; }
    static Error MxfNative(std::string message) { return {Kind::MxfNative, std::move(message)}; }
    static Error InvalidPattern(std::string message) {
        return {Kind::InvalidPattern, std::move(message)};
    }
    // The message is the bare field name; `display()` adds the surrounding wording.
    static Error MissingField(std::string field) { return {Kind::MissingField, std::move(field)}; }
    static Error FileOperation(std::string message) {
        return {Kind::FileOperation, std::move(message)};
    }
    static Error Other(std::string message) { return {Kind::Other, std::move(message)}; }

    // An operating-system error as `Error::Io`, in the form "No such file or directory (os error
    // 2)".
    static Error from_errno(int err);

    Kind kind() const { return kind_; }
    // What the variant carries: the message, the field name or the lower layer's error text.
    const std::string& message() const { return message_; }
    std::string display() const;

    // Two errors are equal only when both their kind and their text match.
    bool operator==(const Error&) const = default;

  private:
    Kind kind_;
    std::string message_;
};

// The text of an operating-system error number, as carried by `Error::Io`.
std::string os_error_text(int err);

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
  public:
    // Both constructors are implicit, so a function can return a `T` or an `Error` directly, as
    // `from_json` does.
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}
    // Lets other types that can build `T` be returned, for example a `std::vector<SegmentRole>`
    // for a `Result<std::vector<SegmentRole>>`. `T`, `Error` and `Result` itself are excluded, so
    // this constructor never competes with the two above or with copy and move.
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
        Result(U&& value)
        : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The assert works only in debug builds. Without it, `std::get` on the wrong alternative
    // throws `std::bad_variant_access`.
    T& value() & {
        assert(ok());
        return std::get<0>(data_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(data_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(data_));
    }
    const Error& error() const& {
        assert(!ok());
        return std::get<1>(data_);
    }
    // With `std::move(result).error()` the `Error` is moved out, which is how failures are passed
    // upward in convention.cpp.
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(data_));
    }

    // These go through `value()`, so they share its assert.
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    // A default-constructed `Result<void>` means success, so `return {};` reports ok.
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& {
        assert(failed_);
        return error_;
    }
    Error&& error() && {
        assert(failed_);
        return std::move(error_);
    }

  private:
    // Only read once the `Error` constructor has set `failed_`.
    Error error_{Error::Kind::Other, {}};
    bool failed_ = false;
};

}  // namespace vesk
