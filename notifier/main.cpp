#include "notifier/output.h"
#include "notifier/run/run.h"

int main(int argc, char** argv) {
  notifier::prepareStandardStreams();
  return notifier::runNotifier(argc, argv);
}
