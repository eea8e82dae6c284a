/*
 * Parses both texts, compiles the schema, validates the document and joins the violations into one
 * text. The first stage that fails ends the call with its reason, so a returned string means
 * failure and nullopt success. Nothing is kept between calls: the schema is parsed and compiled
 * each time.
 */
#include "server/redis/valid_json.hpp"

// Failures of the schema parser are raised as exceptions rather than ending the process.
#define VALIJSON_USE_EXCEPTIONS 1

#include <boost/json.hpp>
#include <exception>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace server::redis {

namespace {

// "<root>", "[price]", "[0]" -> "price", "items.0"; the root alone is "(root)".
std::string Where(const std::vector<std::string>& context) {
  std::string out;
  for (const std::string& part : context) {
    if (part == "<root>") continue;
    std::string_view p = part;
    // The size test comes first because front() and back() are undefined on an empty string.
    if (p.size() >= 2 && p.front() == '[' && p.back() == ']') p = p.substr(1, p.size() - 2);
    if (!out.empty()) out += '.';
    out += p;
  }
  return out.empty() ? "(root)" : out;
}

std::optional<boost::json::value> Parse(std::string_view text, std::string_view what, std::string& why) {
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through ec instead of a thrown
  // exception.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) {
    why = std::string(what) + " is no JSON: " + ec.message();
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> ValidJsonString(std::string_view schema, std::string_view json) {
  std::string why;
  auto schemaDoc = Parse(schema, "the schema", why);
  if (!schemaDoc) return why;
  auto doc = Parse(json, "the document", why);
  if (!doc) return why;

  valijson::Schema compiled;
  try {
    // The draft changes how keywords are read: draft 4 has a boolean exclusiveMinimum beside
    // minimum, as kSampleProductSchema does, while draft 7 wants a number there.
    auto version = valijson::SchemaParser::kDraft7;
    if (const auto* o = schemaDoc->if_object())
      if (const auto* s = o->if_contains("$schema"); s && s->is_string() && s->get_string().find("draft-04") != boost::json::string::npos)
        version = valijson::SchemaParser::kDraft4;
    valijson::SchemaParser parser(version);
    valijson::adapters::BoostJsonAdapter schemaAdapter(*schemaDoc);
    parser.populateSchema(schemaAdapter, compiled);
  } catch (const std::exception& e) {
    return std::string("the schema is unusable: ") + e.what();
  }

  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::BoostJsonAdapter docAdapter(*doc);
  try {
    // Handing over results makes the validator carry on after a violation and collect the others
    // too.
    if (validator.validate(compiled, docAdapter, &results)) return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("the document cannot be checked: ") + e.what();
  }
  std::string out;
  valijson::ValidationResults::Error error;
  // popError removes the oldest error, so the loop ends once results is empty. Two errors give
  // "price: ...|name: ...", with no separator before the first.
  while (results.popError(error)) {
    if (!out.empty()) out += '|';
    out += Where(error.context) + ": " + error.description;
  }
  return out;
}

}  // namespace server::redis
