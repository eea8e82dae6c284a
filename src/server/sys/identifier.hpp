#pragma once
// The one rule for stored identifiers (user names, role and resource codes, project and
// environment names): no control characters. They are invisible on screen, cut texts short in C
// APIs (NUL) and split log lines and headers (CR, LF), so two identifiers that look the same
// could differ.
#include <string_view>

#include "base/model/describe.hpp"

namespace server::sys {

// The rule's name in the validation message.
inline constexpr std::string_view kNoControlTag = "nocontrol";

// True when the text holds U+0000–U+001F or U+007F. In UTF-8 these are single bytes that never
// occur inside the encoding of another character, so the bytes are checked as they are.
bool HasControlChar(std::string_view text);

// Raises the binding failure (BizError 400) for `record`.`field`, in the form the form validator
// uses:  Key: 'AccountCreateForm.Username' Error:Field validation for 'Username' failed on the 'nocontrol' tag
[[noreturn]] void RaiseControlChar(std::string_view record, std::string_view field);

// Checks one field of a bound form (or entity) after binding: CheckIdentifier<Form>(form.Code, "Code").
template <base::model::Record Form>
void CheckIdentifier(std::string_view text, std::string_view field) {
  if (HasControlChar(text)) RaiseControlChar(base::model::RecordName<Form>(), field);
}

}  // namespace server::sys
