#include "service/logger/setup.h"

#include "service/logger/logger.h"

namespace svc::logger {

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
  if (c.Output != "file" || c.OutputFile.empty()) return nullptr;
  std::shared_ptr<RotateWriter> writer;
  return RotateWriter::New(RotateOptionsFor(c), writer);
}

errors::Result<errors::Cleanup> NewLogger(const config::Log& c) {
  logger::SetLevel(c.Level);
  logger::SetFormatter(c.Format);
  if (c.Output == "file") {
    if (!c.OutputFile.empty()) {
      std::shared_ptr<RotateWriter> writer;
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
