#pragma once

#include <cassert>
#include <optional>
#include <system_error>
#include <utility>

namespace pralo {

// What a call below the domain gives back: its value, or what kept it from one (the system's
// error, unless the call says otherwise). True when it succeeded, so a failure reads as
// `if (!folder.remove(name))`.
template <typename T, typename Error = std::error_code>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: so is a failure

    explicit operator bool() const noexcept { return !failed_; }
    const Error& error() const noexcept { return error_; }

    T& operator*() & {
        assert(!failed_);
        return *value_;
    }
    const T& operator*() const& {
        assert(!failed_);
        return *value_;
    }
    T&& operator*() && {
        assert(!failed_);
        return std::move(*value_);
    }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }

  private:
    std::optional<T> value_;
    Error error_{};
    bool failed_ = false;
};

template <typename Error>
class [[nodiscard]] Result<void, Error> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: a failure

    explicit operator bool() const noexcept { return !failed_; }
    const Error& error() const noexcept { return error_; }

  private:
    Error error_{};
    bool failed_ = false;
};

// A success of a call that gives nothing back.
inline Result<void> done() {
    return {};
}

}  // namespace pralo
