/*
 * Turns the log section of the configuration into the state of the shared logger. Set-up applies
 * level and layout, then chooses the output, and turns batching on last. The other functions leave
 * the logger alone and tell beforehand which error or which ignored values set-up would meet.
 * Checking and set-up get their writer options from the same conversion, so they judge the same
 * settings.
 */
#include "service/logger/setup.h"

#include "service/base/format/format.h"
#include "service/logger/logger.h"

namespace svc::logger {

// Clock and background runner stay unset, which selects the system clock and a detached thread. A
// MaxAge of 1440 minutes becomes 86400 seconds. A percent sign in OutputFile is read as a
// conversion in the pattern.
RotateOptions RotateOptionsFor(const config::Log& c) {
  RotateOptions options;
  options.pattern = c.OutputFile + ".%Y%m%d%H%M";
  options.link_name = c.OutputFile;
  options.rotation_size = c.RotationSize;
  options.rotation_count = c.RotationCount;
  options.max_age = std::chrono::minutes(c.MaxAge);
  options.rotation_time = std::chrono::minutes(c.RotationTime);
  return options;
}

errors::Error CheckLogger(const config::Log& c) {
  // Only file output with a path builds a writer, so no other setting can fail.
  if (c.Output != "file" || c.OutputFile.empty()) return nullptr;
  std::shared_ptr<RotateWriter> writer;
  return RotateWriter::New(RotateOptionsFor(c), writer);
}

std::vector<std::string> IgnoredLogSettings(const config::Log& c) {
  std::vector<std::string> ignored;
  if (c.Output == "file" && c.OutputFile.empty()) {
    ignored.push_back("Log.Output file without Log.OutputFile: the log goes to standard error");
  } else if (!c.Output.empty() && c.Output != "stdout" && c.Output != "stderr" &&
             c.Output != "file") {
    ignored.push_back("Log.Output " + format::Quote(c.Output) +
                      " is none of stdout, stderr, file (exact case): the log goes to standard "
                      "error");
  }
  if (!c.Format.empty() && c.Format != "json" && c.Format != "text") {
    ignored.push_back("Log.Format " + format::Quote(c.Format) +
                      " is neither json nor text: lines are written in the text layout");
  }
  if (c.Level > kTrace) {
    ignored.push_back("Log.Level " + std::to_string(c.Level) + " is above 6 (trace): it logs as 6");
  } else if (c.Level < kPanic) {
    ignored.push_back("Log.Level " + std::to_string(c.Level) +
                      " is below 0 (panic): nothing is logged");
  }
  return ignored;
}

errors::Result<errors::Cleanup> NewLogger(const config::Log& c) {
  logger::SetLevel(c.Level);
  logger::SetFormatter(c.Format);
  if (c.Output == "file") {
    if (!c.OutputFile.empty()) {
      std::shared_ptr<RotateWriter> writer;
      // Returning here leaves the previous output in place and batching not yet turned on.
      if (errors::Error err = RotateWriter::New(RotateOptionsFor(c), writer)) return err;
      logger::SetOutput(std::move(writer));
    }
  } else if (c.Output == "stderr") {
    logger::SetOutput(logger::Stderr());
  } else if (c.Output == "stdout") {
    logger::SetOutput(logger::Stdout());
  }
  // Lines go out in batches from now on; the clean-up writes out what waits and stops that.
  logger::SetBatching(true);
  return errors::Cleanup([] { logger::SetBatching(false); });
}

}  // namespace svc::logger
