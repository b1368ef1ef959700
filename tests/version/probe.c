/* The header's version macros as a compiler reads them: "MAJOR MINOR PATCH STRING".
 * The #if is how the guide tells callers to compare versions; it must compile. */
#include <stdio.h>
#include <zentile.h>

#if !(ZENTILE_VERSION_MAJOR >= 0 && ZENTILE_VERSION_MINOR >= 0 && ZENTILE_VERSION_PATCH >= 0)
#  error "the version macros are not integers the preprocessor can compare"
#endif

int main(void) {
  printf("%d %d %d %s\n", ZENTILE_VERSION_MAJOR, ZENTILE_VERSION_MINOR, ZENTILE_VERSION_PATCH,
         ZENTILE_VERSION_STRING);
  return 0;
}
