#pragma once
// Request body of resource save. The keys are the field names (matched without regard to case),
// which is also how the operation log shows them.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "base/model/describe.hpp"

namespace server::sys {

struct ResourceForm {
  std::int64_t Pid = 0;   // 0 or absent: top level
  std::uint64_t Id = 0;   // 0 or absent: create
  std::string Code;
  std::string Name;
  std::int8_t Type = 0;
  int Weight = 0;
  std::optional<boost::json::object> Meta;  // the front-end's data, any members

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {
                {.field = "Pid", .json = "Pid"},
                {.field = "Id", .json = "Id"},
                {.field = "Code", .json = "Code", .validate = "required"},
                {.field = "Name", .json = "Name", .validate = "required"},
                {.field = "Type", .json = "Type", .validate = "required,oneof=1 2"},
                {.field = "Weight", .json = "Weight"},
                {.field = "Meta", .json = "Meta"},
            }};
  }
};
QUILLON_RECORD(ResourceForm, (), (Pid, Id, Code, Name, Type, Weight, Meta))

}  // namespace server::sys
