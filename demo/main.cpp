// qvnOpenAPIDemo: the wizard, or with --cli the same operation without a window.
#include <QApplication>
#include <QMetaObject>
#include <cstring>
#include <iostream>
#include <string>

#include "FRMOpenAPIDemo.h"
#include "openapi/qvnOpenAPI_Test.h"
#include "platform/rtl/Thread.h"

namespace {

// An empty string means the option was not given; main then leaves the matching client setting
// alone.
struct Options {
  bool Cli = false, Help = false;
  std::string Server, ApiKey, Ip, Fields, CACert;
};

const char* const kUsage =
    "usage: qvnOpenAPIDemo [--server URL] [--cacert FILE]\n"
    "       qvnOpenAPIDemo --cli --api-key KEY [--ip ADDRESS] [--fields F1,F2] [--server URL] [--cacert FILE]\n"
    "\n"
    "Without --cli the wizard opens; --server sets the generated client's base URL first.\n"
    "With --cli the location of ADDRESS is looked up at once and the answer printed; an HTTP\n"
    "error prints the extended message on stderr and exits 1.\n"
    "--cacert FILE checks the server's certificate against the root certificates in FILE.\n";

// Gives false for an unknown option or a missing value. Words without a leading dash are skipped,
// so in "-platform offscreen" both words pass and are left for QApplication, as is
// "-style=fusion".
bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the value and moves i past it, so the loop does not read it as an
    // option; as the last word, "--ip" has no value and fails.
    auto value = [&](std::string& dest) {
      if (i + 1 >= argc) return false;
      dest = argv[++i];
      return true;
    };
    if (a == "--cli") o.Cli = true;
    else if (a == "--help" || a == "-h") o.Help = true;
    else if (a == "--server") { if (!value(o.Server)) return false; }
    else if (a == "--api-key") { if (!value(o.ApiKey)) return false; }
    else if (a == "--ip") { if (!value(o.Ip)) return false; }
    else if (a == "--fields") { if (!value(o.Fields)) return false; }
    else if (a == "--cacert") { if (!value(o.CACert)) return false; }
    else if (a.rfind("-", 0) == 0 && !a.empty() && a != "-platform" && a.rfind("-style", 0) != 0) return false;
  }
  return true;
}

// An error becomes exit code 1 with its text on stderr, so stdout holds nothing but the answer.
int RunCli(const Options& o) {
  try {
    std::cout << qvn::GetOpenAPI_Test()->Retrieve_the_location_of_an_IP_address(o.ApiKey, o.Ip, o.Fields) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Parsing comes before QApplication, which removes the arguments it knows from argv. Help goes
  // to stdout with 0, a bad command line to stderr with 2.
  if (!Parse(argc, argv, o) || o.Help) {
    (o.Help ? std::cout : std::cerr) << kUsage;
    return o.Help ? 0 : 2;
  }
  // These settings go to the shared client, so they must be in place before either the lookup or
  // the form uses it.
  if (!o.Server.empty()) qvn::GetOpenAPI_Test()->SetBaseURL(o.Server);
  if (!o.CACert.empty()) {
    qvn::GetOpenAPI_Test()->TLSOptions()->SetRootCertFile(o.CACert);
    qvn::GetOpenAPI_Test()->TLSOptions()->SetVerifyCertificate(true);
  }
  // Returns before QApplication is made, so the command-line mode needs no display.
  if (o.Cli) return RunCli(o);

  QApplication app(argc, argv);
  // Calls queued for the main thread are run by the Qt event loop.
  qvn::InitMainThread([] { QMetaObject::invokeMethod(qApp, [] { qvn::CheckSynchronize(0); }, Qt::QueuedConnection); });
  qvn::TFRMOpenAPIDemo form;
  form.show();
  int rc = app.exec();
  qvn::DoneMainThread();
  return rc;
}
