/*
 * Runs the program in a GTK shell and exits through end_process().
 */
#include "lib/run.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  shell::GtkShell shell;
  lib::end_process(lib::run(argc, argv, shell));
}
