/*
 * Pins how CTextTemplate turns $ sequences into text: SetVariable fills the names, then Expand
 * copies plain text and replaces or drops each sequence. A case table covers the syntax; the later
 * tests cover stored values and repeated use of one object.
 */
#include "i18n/text_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ExpandCase {
  const wchar_t* text;
  const wchar_t* expected;
};

class TextTemplateExpand : public testing::TestWithParam<ExpandCase> {};

TEST_P(TextTemplateExpand, GivesExpectedText) {
  CTextTemplate tpl;
  ASSERT_TRUE(tpl.SetVariable(L"AppCallName", L"Nuvo"));
  ASSERT_TRUE(tpl.SetVariable(L"CrashSignature", L"0123456789ABCDEF0123456789ABCDEF"));
  // Dots, digits and underscores are allowed in a name, while the hyphen in $Na-me$ stops the
  // scan.
  ASSERT_TRUE(tpl.SetVariable(L"a.b_1", L"[dotted]"));
  EXPECT_EQ(tpl.Expand(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

// $$ gives one $, an unset name gives nothing, and the markers $1< and $> are dropped while the
// text between them stays, so a$1<b$>c gives abc.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextTemplateExpand,
    testing::Values(
        ExpandCase{L"$AppCallName$遇到错误", L"Nuvo遇到错误"},
        ExpandCase{L"$CrashSignature$", L"0123456789ABCDEF0123456789ABCDEF"},
        ExpandCase{L"x$AppCallName$y$AppCallName$", L"xNuvoyNuvo"},
        ExpandCase{L"100$$", L"100$"},
        ExpandCase{L"$Missing$x", L"x"},
        ExpandCase{L"a$1<b$>c", L"abc"},
        ExpandCase{L"a$12<b$>c$0<$>", L"abc"},
        ExpandCase{L"a$-b", L"a"},
        ExpandCase{L"ends in $", L"ends in "},
        ExpandCase{L"$a.b_1$", L"[dotted]"},
        ExpandCase{L"_$_x$_", L"__"},
        // Incomplete sequences stop the scan; the rest of the text is dropped.
        ExpandCase{L"a$12b", L"a"},
        ExpandCase{L"a$12", L"a"},
        ExpandCase{L"a$Name", L"a"},
        ExpandCase{L"a$Na-me$b", L"a"},
        ExpandCase{L"a$ b", L"a"},
        // Names are case-sensitive.
        ExpandCase{L"[$appcallname$]", L"[]"},
        ExpandCase{L"", L""},
        ExpandCase{L"no variables here", L"no variables here"}));

TEST(TextTemplate, SetVariableHandlesNullAndReplacement) {
  CTextTemplate tpl;
  EXPECT_FALSE(tpl.SetVariable(nullptr, L"v"));
  EXPECT_TRUE(tpl.SetVariable(L"V", L"first"));
  EXPECT_TRUE(tpl.SetVariable(L"V", L"second"));
  EXPECT_EQ(tpl.Expand(L"<$V$>"), L"<second>");
  // A null value is stored as the empty text, and replaces an earlier value.
  EXPECT_TRUE(tpl.SetVariable(L"V", nullptr));
  // The closing > shows that an empty value does not stop the scan.
  EXPECT_EQ(tpl.Expand(L"<$V$>"), L"<>");
}

TEST(TextTemplate, EachExpandStartsFromAnEmptyOutput) {
  CTextTemplate tpl;
  tpl.SetVariable(L"N", L"nn");
  const std::wstring& first = tpl.Expand(L"one $N$");
  EXPECT_EQ(first, L"one nn");
  EXPECT_EQ(tpl.Expand(L"two"), L"two");
  // A stopped scan also starts afresh.
  EXPECT_EQ(tpl.Expand(L"three$"), L"three");
  EXPECT_EQ(tpl.Expand(L"four"), L"four");
}

TEST(TextTemplate, ValuesAreNotExpandedAgain) {
  CTextTemplate tpl;
  // The value holds a known name and ends in a lone $; if it were scanned again, $B$ would become
  // b and the last $ would be lost.
  tpl.SetVariable(L"A", L"$B$ 100$");
  tpl.SetVariable(L"B", L"b");
  EXPECT_EQ(tpl.Expand(L"[$A$]"), L"[$B$ 100$]");
}

}  // namespace
