// The JSON form binder: a request body goes through the same steps as BindJsonAndValid (parse,
// decode into the form, check its rules) for real forms and one with every kind of field. Each
// step either succeeds or raises the binding BizError; a form that passed its rules is checked
// against them here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/biz/biz_error.hpp"
#include "base/utils/strings.hpp"
#include "base/webx/webx.hpp"
#include "fuzz_util.hpp"
#include "server/machine/machine_form.hpp"
#include "server/db/db_form.hpp"
#include "server/sys/account_form.hpp"
#include "server/sys/resource_form.hpp"

namespace fuzzform {

// Element type of Everything::Items, so one body can also drive the decoder into a list of nested
// records with rules of their own.
struct Inner {
  std::string Name;
  std::int32_t Level = 0;
  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Name", .validate = "required,min=2,max=8"}, {.field = "Level", .validate = "oneof=1 2 3"}}};
  }
};
QUILLON_RECORD(Inner, (), (Name, Level))

struct Everything {
  std::int8_t Small = 0;
  std::uint16_t Port = 0;
  std::int64_t Big = 0;
  std::uint64_t Id = 0;
  double Ratio = 0;
  bool On = false;
  std::string Code;
  std::optional<std::string> Note;
  // Optional, so that an absent value can be told from 0: the target's check asks only for
  // presence, and a Limit of 0 satisfies it.
  std::optional<std::int64_t> Limit;
  std::optional<base::model::DateTime> When;
  std::vector<std::uint64_t> Ids;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  std::optional<boost::json::object> Meta;
  static constexpr base::model::RecordTraits QuillonTraits() {
    // Fields without an entry here, such as Big, Ids or Meta, carry no rule and exercise decoding
    // alone. Keep these limits in step with the literal numbers checked in LLVMFuzzerTestOneInput.
    return {.fields = {{.field = "Small", .validate = "min=-5,max=5"},
                       {.field = "Port", .validate = "required,min=1,max=65535"},
                       {.field = "Code", .validate = "required,len=4"},
                       {.field = "Note", .validate = "omitempty,max=3"},
                       {.field = "Limit", .validate = "required"},
                       {.field = "Tags", .validate = "omitempty,min=1,max=3"},
                       {.field = "Items", .json = "items"}}};
  }
};
QUILLON_RECORD(Everything, (), (Small, Port, Big, Id, Ratio, On, Code, Note, Limit, When, Ids, Tags, Items, Meta))

}  // namespace fuzzform

namespace {

// True only when decoding gave no error and validation returned an empty result. After false the
// form's contents mean nothing, so callers test properties only on true.
template <class T>
bool Bind(const boost::json::value& body, T& form) {
  if (auto err = base::model::FromJson(body, form)) return false;
  return base::webx::Validate(form).empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(fuzz::AsText(data, size));
  boost::json::value body;
  try {
    // Only parsing sits inside the try. A BizError here ends the input quietly, while an exception
    // escaping a later Bind would end the process and count as a finding.
    body = base::webx::detail::ParseBody(text);
  } catch (const base::biz::BizError&) {
    return 0;
  }
  fuzzform::Everything all;
  if (Bind(body, all)) {
    // Port is 16 bits unsigned, so 65535 holds by type and only the lower bound needs a check.
    fuzz::Check(all.Port >= 1, "required port passed as 0");
    // A Small of 6 fits the int8 but breaks max=5; if Bind still returned true, this would abort.
    fuzz::Check(all.Small >= -5 && all.Small <= 5, "small out of its range");
    fuzz::Check(base::utils::StrLen(all.Code) == 4, "code not of length 4", all.Code);
    fuzz::Check(all.Limit.has_value(), "required optional absent");
    fuzz::Check(!all.Note || all.Note->empty() || base::utils::StrLen(*all.Note) <= 3, "note too long", *all.Note);
    fuzz::Check(all.Tags.size() <= 3, "too many tags");
  }
  server::machine::MachineForm machine;
  if (Bind(body, machine)) fuzz::Check(machine.Port >= 1 && machine.Port <= 65535, "machine port out of range");
  server::db::DbForm db;
  (void)Bind(body, db);
  server::sys::ResourceForm resource;
  if (Bind(body, resource)) fuzz::Check(resource.Type == 1 || resource.Type == 2, "resource type not one of 1 2");
  server::sys::AccountRoleForm roles;
  (void)Bind(body, roles);
  return 0;
}
