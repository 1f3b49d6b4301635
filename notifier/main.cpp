#include "notifier/output.h"
#include "notifier/run.h"

int main(int argc, char** argv) {
  notifier::prepareStandardStreams();
  return notifier::runNotifier(argc, argv);
}
