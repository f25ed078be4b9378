// The service program: hosts the server library as the system's service or on the console.
#include "CServiceModule.h"

int main(int argc, char** argv) { return CServiceModule::instance().Main(argc, argv); }
