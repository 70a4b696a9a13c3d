#include <cstdio>

int main(int argc, char** argv) {
  std::puts("korvan-runtime 0.1.0");
  return 0;
}
