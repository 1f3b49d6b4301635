#include "notifier/base/command_line_copy.h"
#include "notifier/base/secret_memory.h"
#include "notifier/output.h"
#include "notifier/run/run.h"
#include "notifier/settings.h"

int main(int argc, char** argv) {
  // Before anything secret is read: from here on no core file can hold the key or the token.
  notifier::keepMemoryFromCoreDumps();
  // The key given on the command line leaves the process list at once.
  const notifier::CommandLineCopy arguments(argc, argv, notifier::kCommandLineKeyArgument);
  notifier::prepareStandardStreams();
  return notifier::runNotifier(arguments.argc(), arguments.argv());
}
