// The process entry: declares the command line, hands the configuration path and the version to
// Run, and logs whatever error comes back. Exit status 1 for a bad command line or a failed
// start-up; 0 for --help and --version (a stop signal ends the process inside Run, with 0).
// With -t it only checks the configuration: "configuration ok" and 0, or start-up's error and 1.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "internal/app/app.h"
#include "internal/app/check.h"
#include "internal/app/exit.h"
#include "service/logger/logger.h"

#ifndef NIMBREL_VERSION
#define NIMBREL_VERSION "v3.0.1"
#endif

namespace {

// The program version; the build may replace it (-DNIMBREL_VERSION=...).
const std::string VERSION = NIMBREL_VERSION;

}  // namespace

int main(int argc, char** argv) {
  svc::logger::SetVersion(VERSION);
  const svc::contextx::Context root = svc::logger::NewTagContext({}, "__main__");

  CLI::App cli("定时转换名称", "nimbrel");
  cli.set_version_flag("-v,--version", VERSION);
  std::string conf;
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")
      ->required()
      // "-c=P" reaches the option as "=P"; drop that one "=" so all four forms agree.
      ->transform([](std::string value) {
        if (!value.empty() && value.front() == '=') value.erase(0, 1);
        return value;
      });

  bool check = false;
  cli.add_flag("-t,--test", check, "检查配置文件后退出(不连接数据库, 不监听端口)");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return cli.exit(e);  // --help or --version
  } catch (const CLI::ParseError& e) {
    std::cout << cli.help();
    // The parser checks the required option before it looks for unknown ones: "nimbrel --bogus"
    // would hear that --conf is required; the unknown option is the mistake to name.
    const bool unknown =
        dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !cli.remaining().empty();
    svc::logger::WithContext(root).Error(unknown ? CLI::ExtrasError(cli.remaining()).what()
                                                 : e.what());
    return 1;
  }

  if (check) {
    if (svc::errors::Error err = app::CheckConfig(root, {app::SetConfigFile(conf)})) {
      svc::logger::WithContext(root).Error(err->Error());
      return 1;
    }
    std::cout << "configuration ok" << std::endl;
    return 0;
  }

  svc::errors::Error err = app::Run(root, {app::SetConfigFile(conf), app::SetVersion(VERSION)});
  if (err) {
    // Also on standard error whatever the log settings, so the journal shows why a start failed.
    svc::logger::WithContext(root).LogAlsoToStderr(svc::logger::kError, err->Error());
    // Background work started before the failing step (the refresh loop) still runs.
    app::EndProcess(1);
  }
  return 0;
}
