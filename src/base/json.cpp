/*
 * Wraps nlohmann::json so that parse exceptions become Error values and object members are read by
 * type into caller fields. ObjectReader calls chain: each goes through member(), which yields
 * nothing once an error is kept, so the caller needs to check error() only once, after the last
 * call. Fields read before a mismatch keep their new values.
 */
#include "base/json.h"

#include <limits>
#include <sstream>

#include "base/format.h"

namespace orsan::json {

namespace {

Error parseError(const std::exception& e) { return Error(sformat("json: %s", e.what())); }

}  // namespace

Result<Value> parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return parseError(e);
    }
}

Result<Value> parseFirst(std::string_view text) {
    try {
        // Stream extraction stops after one value, whereas Value::parse insists on reaching the
        // end of the text.
        std::istringstream in{std::string(text)};
        Value v;
        in >> v;
        return v;
    } catch (const std::exception& e) {
        return parseError(e);
    }
}

// For null, object_ stays null without an error, so each member reads as missing. The reader keeps
// a pointer to the value, which must outlive it.
ObjectReader::ObjectReader(const Value& value) {
    if (value.is_object()) {
        object_ = &value;
    } else if (!value.is_null()) {
        error_ = Error(sformat("json: %s where an object belongs", value.type_name()));
    }
}

const Value* ObjectReader::member(std::string_view key) {
    if (error_ || !object_) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

ObjectReader& ObjectReader::mismatch(std::string_view key, const char* wanted) {
    error_ = Error(sformat("json: member \"%s\" is no %s", std::string(key), wanted));
    return *this;
}

ObjectReader& ObjectReader::text(std::string_view key, std::string& field) {
    const Value* v = member(key);
    if (!v) return *this;
    if (!v->is_string()) return mismatch(key, "text");
    field = v->get<std::string>();
    return *this;
}

ObjectReader& ObjectReader::boolean(std::string_view key, bool& field) {
    const Value* v = member(key);
    if (!v) return *this;
    if (!v->is_boolean()) return mismatch(key, "boolean");
    field = v->get<bool>();
    return *this;
}

ObjectReader& ObjectReader::integer(std::string_view key, std::int64_t& field) {
    const Value* v = member(key);
    if (!v) return *this;
    // The library stores parsed non-negative integers as unsigned, so they are checked against the
    // signed maximum: 9223372036854775808 is refused instead of turning negative.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return mismatch(key, "64-bit integer");
        }
        field = static_cast<std::int64_t>(u);
        return *this;
    }
    // Negative integers pass here; 1.0 is stored as a float and fails.
    if (!v->is_number_integer()) return mismatch(key, "integer");
    field = v->get<std::int64_t>();
    return *this;
}

ObjectReader& ObjectReader::unsignedInteger(std::string_view key, std::uint64_t& field) {
    const Value* v = member(key);
    if (!v) return *this;
    if (!v->is_number_unsigned()) return mismatch(key, "unsigned integer");
    field = v->get<std::uint64_t>();
    return *this;
}

ObjectReader& ObjectReader::unsignedInteger(std::string_view key, std::uint32_t& field) {
    const Value* v = member(key);
    if (!v) return *this;
    // Compared at 64 bits before narrowing; otherwise 4294967296 would be cut to 0.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return mismatch(key, "unsigned 32-bit integer");
    }
    field = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    return *this;
}

std::string dump(const Value& value) {
    // Indent -1 means one line, false leaves non-ASCII unescaped, and replace writes U+FFFD where
    // the default handler would throw on invalid UTF-8.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace orsan::json
