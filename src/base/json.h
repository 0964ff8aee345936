#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

// JSON reading rules shared by files, the backend and the pipe: members a record does not
// name are ignored, a missing or null member leaves the field as it was (callers start from
// an empty record), and a member of the wrong JSON type fails the whole parse.
namespace orsan::json {

using Value = nlohmann::json;

// The whole text as one JSON value; trailing text other than white space is an error.
Result<Value> parse(std::string_view text);

// The first JSON value of the text; whatever follows it is not looked at.
Result<Value> parseFirst(std::string_view text);

// Reads members of one object into fields. The first type mismatch is kept as the error
// and every later call does nothing.
class ObjectReader {
public:
    // A JSON null reads as an object without members; any other non-object is an error.
    explicit ObjectReader(const Value& value);

    ObjectReader& text(std::string_view key, std::string& field);
    ObjectReader& boolean(std::string_view key, bool& field);
    // Integers only: a fraction or an exponent ("1.0", "1e3") is a type mismatch, and so is
    // a value outside the field's range (for unsigned fields: any negative value).
    ObjectReader& integer(std::string_view key, std::int64_t& field);
    ObjectReader& unsignedInteger(std::string_view key, std::uint64_t& field);
    ObjectReader& unsignedInteger(std::string_view key, std::uint32_t& field);

    // An array member: each element goes through readElement(const Value&, T&) -> Failure,
    // starting from a default T (a null element stays the default only if readElement says
    // so; ObjectReader itself accepts null as an empty object).
    template <class T, class F>
    ObjectReader& array(std::string_view key, std::vector<T>& field, F readElement) {
        const Value* v = member(key);
        if (!v) return *this;
        if (!v->is_array()) return mismatch(key, "array");
        std::vector<T> out;
        out.reserve(v->size());
        for (const Value& element : *v) {
            T item{};
            if (Failure f = readElement(element, item)) {
                error_ = std::move(f);
                return *this;
            }
            out.push_back(std::move(item));
        }
        field = std::move(out);
        return *this;
    }

    // A nested object (or null) handed to read(const Value&) -> Failure.
    template <class F>
    ObjectReader& object(std::string_view key, F read) {
        const Value* v = member(key);
        if (!v) return *this;
        if (!v->is_object()) return mismatch(key, "object");
        if (Failure f = read(*v)) error_ = std::move(f);
        return *this;
    }

    const Failure& error() const { return error_; }

private:
    // The member's value, or none when it is missing, null, or an error is already kept.
    const Value* member(std::string_view key);
    ObjectReader& mismatch(std::string_view key, const char* wanted);

    const Value* object_ = nullptr;
    Failure error_;
};

// Compact text of a value (UTF-8 kept as is; invalid UTF-8 replaced).
std::string dump(const Value& value);

}  // namespace orsan::json
