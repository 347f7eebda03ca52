// The process entry of the desktop application.
#include "App/AppEntry.h"

int main(int argc, char** argv) { return murnvale::app::runApplication(argc, argv); }
