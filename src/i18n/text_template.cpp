/*
 * Expands $Name$ variables in a single pass with a small state machine. SetVariable fills the map,
 * and Expand copies plain characters to the output and looks a name up once its closing "$"
 * arrives. Inserted values are not scanned again, so a "$" inside one stays as it is.
 */
#include "i18n/text_template.h"

#include <cwctype>

namespace {
bool IsDecimalDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
}  // namespace

bool CTextTemplate::SetVariable(const wchar_t* name, const wchar_t* value) {
  if (!name) return false;
  variables_[name] = value ? value : L"";
  return true;
}

// `text` must not be the reference an earlier Expand on this object returned, since that buffer is
// cleared first. "$1<Hi$> $Name$" with Name set to "Bob" gives "Hi Bob"; "cost $5" gives "cost ".
const std::wstring& CTextTemplate::Expand(const std::wstring& text) {
  enum class State { kText, kAfterDollar, kNumber, kName };
  output_.clear();
  State state = State::kText;
  size_t name_start = 0;
  // One step past the end, so the end of text is seen as a character of its own.
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool at_end = i == text.size();
    const wchar_t c = at_end ? L'\0' : text[i];
    switch (state) {
      case State::kText:
        if (at_end) return output_;
        if (c == L'$') {
          state = State::kAfterDollar;
        } else {
          output_ += c;
        }
        break;
      case State::kAfterDollar:
        if (at_end) return output_;
        if (IsDecimalDigit(c)) {
          state = State::kNumber;
        } else if (iswalpha(c) || c == L'_') {
          name_start = i;
          state = State::kName;
        } else if (c == L'$') {
          output_ += L'$';
          state = State::kText;
        } else if (c == L'>') {
          state = State::kText;  // end of a segment
        } else {
          return output_;
        }
        break;
      case State::kNumber:
        if (at_end) return output_;
        if (c == L'<') {
          state = State::kText;  // start of a numbered segment
        } else if (!IsDecimalDigit(c)) {
          return output_;
        }
        break;
      case State::kName:
        if (at_end) return output_;
        if (c == L'$') {
          auto it = variables_.find(text.substr(name_start, i - name_start));
          // An unknown name inserts nothing, and the expansion continues.
          if (it != variables_.end()) output_ += it->second;
          state = State::kText;
        } else if (!(iswalnum(c) || c == L'_' || c == L'.')) {
          return output_;
        }
        break;
    }
  }
  return output_;
}
