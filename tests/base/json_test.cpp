/*
 * Runs JSON texts through a reader that fills a Record field by field, and checks which values fit
 * which field types. read parses the text, chains one call per field and asks for the error once
 * at the end, so a single bad field costs the whole record. The last test covers parseFirst,
 * which, unlike parse, accepts text after the first value.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace orsan {
namespace {

struct Record {
    std::string Text;
    std::int64_t Int = 0;
    std::uint64_t U64 = 0;
    std::uint32_t U32 = 0;
    bool Flag = false;
    std::vector<std::string> List;
};

// Element reader for the list field: an error returned here fails the whole array, as the row with
// "a" and 1 shows.
Failure readText(const json::Value& v, std::string& out) {
    if (!v.is_string()) return Error("json: element is no text");
    out = v.get<std::string>();
    return std::nullopt;
}

// A failed read returns only the error, so fields filled before the bad one never reach the
// caller.
Result<Record> read(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return v.error();
    Record r;
    if (Failure f = json::ObjectReader(*v)
                        .text("text", r.Text)
                        .integer("int", r.Int)
                        .unsignedInteger("u64", r.U64)
                        .unsignedInteger("u32", r.U32)
                        .boolean("flag", r.Flag)
                        .array("list", r.List, readText)
                        .error()) {
        return *f;
    }
    return r;
}

// The numbers are the extreme values of their types, and the unknown key "other" is skipped
// whatever it holds.
TEST(JsonReader, AcceptsFittingTypesAndIgnoresTheRest) {
    auto r = read(R"({"text":"тест","int":-9223372036854775808,"u64":18446744073709551615,)"
                  R"("u32":4294967295,"flag":true,"list":["a","b"],"other":[1,{"x":2}]})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Text, "тест");
    EXPECT_EQ(r->Int, INT64_MIN);
    EXPECT_EQ(r->U64, UINT64_MAX);
    EXPECT_EQ(r->U32, UINT32_MAX);
    EXPECT_TRUE(r->Flag);
    EXPECT_EQ(r->List, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonReader, MissingAndNullLeaveFieldsEmpty) {
    for (const char* text : {"{}", "null", R"({"text":null,"int":null,"flag":null,"list":null})"}) {
        auto r = read(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->Text, "");
        EXPECT_EQ(r->Int, 0);
        EXPECT_FALSE(r->Flag);
        EXPECT_TRUE(r->List.empty());
    }
}

// Numbers must be written as integers: 5.0 and 5e2 fail although their values are whole.
// 9223372036854775808 and 4294967296 are each one above the largest value of their field. Nothing
// is converted between text, numbers and booleans.
TEST(JsonReader, WrongTypeFailsTheWholeParse) {
    for (const char* text : {
             R"({"text":1})",
             R"({"text":true})",
             R"({"int":"5"})",
             R"({"int":5.0})",
             R"({"int":5e2})",
             R"({"int":9223372036854775808})",
             R"({"u64":-1})",
             R"({"u64":1.5})",
             R"({"u32":4294967296})",
             R"({"u32":-0.0})",
             R"({"flag":1})",
             R"({"flag":"true"})",
             R"({"list":"a"})",
             R"({"list":["a",1]})",
             R"([])",
             R"("text")",
             R"(5)",
             R"({"text":"a"} x)",
             R"({"text":)",
         }) {
        EXPECT_FALSE(read(text)) << text;
    }
}

TEST(JsonReader, FirstValueIgnoresWhatFollows) {
    auto v = json::parseFirst(R"({"ok":true} trailing garbage)");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["ok"], true);
    EXPECT_FALSE(json::parseFirst("garbage {}"));
    EXPECT_FALSE(json::parseFirst(""));
}

}  // namespace
}  // namespace orsan
