#include "notifier/run.h"

int main(int argc, char** argv) {
  return notifier::runNotifier(argc, argv);
}
