// Replaces variables written as $Name$ in a text ("$AppCallName$", "$CrashSignature$").
//
// "$$" gives one "$"; segment markers "$<digits><" and "$>" are removed. A "$" that
// starts anything else (or a sequence the text ends inside) stops the expansion there:
// the result is the text before it. One object per dialog or step; not for concurrent
// use.
#pragma once

#include <map>
#include <string>

class CTextTemplate {
 public:
  // Stores `value` under `name` (replacing an earlier value); a null value is stored
  // as the empty text. False, and nothing stored, when `name` is null.
  bool SetVariable(const wchar_t* name, const wchar_t* value);

  // The expanded text. The reference stays valid until the next Expand on this object.
  const std::wstring& Expand(const std::wstring& text);

 private:
  std::map<std::wstring, std::wstring> variables_;
  std::wstring output_;
};
