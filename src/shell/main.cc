// Lumarelle desktop: the native shell around the web app.
#include "shell/program.h"

int main() {
  lumarelle::shell::run();
}
