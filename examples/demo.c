/* Prints the library version. */
#include <stdio.h>

#include "quorb/quorb.h"

int main(void) {
  printf("libquorb %s\n", quorb_version());
  return 0;
}
