#include "driver.h"

int main(int argc, char** argv) {
  Trelk_StartUp();
  return Trelk_Main(argc, argv);
}
