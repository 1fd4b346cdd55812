// The JSON layout: one object per line, member names in ascending byte order, strings escaped by
// the service's JSON writer (so < > & come out as \u003c \u003e \u0026).
#include "service/logger/layout.h"
#include "service/util/json/json.h"

namespace svc::logger {

errors::Error FormatJSON(const Record& record, std::string& line) {
  std::map<std::string, const FieldValue*> members = OutputFields(record.fields);
  const FieldValue level{std::string(LevelName(record.level))};
  const FieldValue message{std::string(record.message)};
  const FieldValue time{FormatTime(record.time)};
  members["level"] = &level;
  members["msg"] = &message;
  members["time"] = &time;

  line.clear();
  json::Writer w(line);
  w.BeginObject();
  for (const auto& [name, value] : members) {
    w.Key(name);
    std::visit([&w](const auto& v) { json::Encode(w, v); }, *value);  // errors as their text
  }
  w.EndObject();
  if (errors::Error err = w.error()) return err;
  line += '\n';
  return nullptr;
}

}  // namespace svc::logger
