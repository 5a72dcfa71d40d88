/* The floor for whole-process start-up: the smallest C program, built as any C program is. */
#include <stdio.h>

int main(void) {
  puts("hello, world");
  return 0;
}
