#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orsan {

// An error value. Its text travels upward unchanged; the kind survives every layer so
// that callers can recognise a driver failure without looking at the text.
class Error {
public:
    enum class Kind { plain, driver };

    explicit Error(std::string text) : text_(std::move(text)) {}

    // errDriver: wraps another error, keeping its text.
    static Error driver(Error wrapped) {
        wrapped.kind_ = Kind::driver;
        return wrapped;
    }

    const std::string& text() const { return text_; }
    Kind kind() const { return kind_; }
    bool isDriver() const { return kind_ == Kind::driver; }

    bool operator==(const Error&) const = default;

private:
    std::string text_;
    Kind kind_ = Kind::plain;
};

// An operation that can only fail: empty means success.
using Failure = std::optional<Error>;

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

    const Error& error() const { return *error_; }

private:
    std::optional<T> value_;
    std::optional<Error> error_;
};

}  // namespace orsan
