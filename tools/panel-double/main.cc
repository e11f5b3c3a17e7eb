// panel-double --scenario FILE [--listen HOST:PORT] [--cert C --key K] [--port-file F]
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "panel_double.h"

int main(int argc, char** argv) {
  std::string scenario_path, listen = "127.0.0.1:0", port_file;
  zantrivola::paneldouble::ListenOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Returns the argument after the flag and moves i past it, so a flag's value is never read as
    // a flag; a flag given last with no value ends the program with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "panel-double: " << arg << " needs a value\n";
        std::exit(2);  // NOLINT(concurrency-mt-unsafe): arguments are read before any thread
      }
      return argv[++i];
    };
    if (arg == "--scenario")
      scenario_path = next();
    else if (arg == "--listen")
      listen = next();
    else if (arg == "--cert")
      opts.cert_file = next();
    else if (arg == "--key")
      opts.key_file = next();
    else if (arg == "--port-file")
      port_file = next();
    else {
      // Anything that is not one of the five flags, including a stray value, stops here with
      // status 2.
      std::cerr << "usage: panel-double --scenario FILE [--listen HOST:PORT] [--cert C --key K] "
                   "[--port-file F]\n";
      return 2;
    }
  }
  if (scenario_path.empty()) {
    std::cerr << "panel-double: --scenario is required\n";
    return 2;
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "panel-double: --listen wants HOST:PORT\n";
    return 2;
  }
  opts.host = listen.substr(0, colon);
  try {
    opts.port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    std::cerr << "panel-double: bad port in --listen\n";
    return 2;
  }

  std::ifstream in(scenario_path);
  std::stringstream text;
  text << in.rdbuf();
  // The stream is already failed when the file cannot be opened, so this catches a missing or
  // unreadable scenario.
  if (!in) {
    std::cerr << "panel-double: cannot read " << scenario_path << "\n";
    return 1;
  }
  auto panel = zantrivola::paneldouble::PanelDouble::New(text.str());
  if (!panel.ok()) {
    std::cerr << "panel-double: " << panel.error().text() << "\n";
    return 1;
  }

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (auto st = (*panel)->Start(opts); !st.ok()) {
    std::cerr << "panel-double: " << st.error().text() << "\n";
    return 1;
  }
  // Written after Start, so the file holds the port actually bound, not the 0 that may have been
  // asked for.
  if (!port_file.empty()) {
    std::ofstream(port_file) << (*panel)->port() << "\n";
  }
  // endl flushes, so a parent reading stdout gets the URL as soon as the server listens.
  std::cout << (*panel)->base_url() << std::endl;
  int sig = 0;
  // Sleeps until SIGINT or SIGTERM arrives, then stops the server and joins its thread.
  sigwait(&stop, &sig);
  (*panel)->Stop();
  return 0;
}
