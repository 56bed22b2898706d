// libcurl linked into the program: the table holds its own functions.
#include "report/curl_library.h"

namespace crash {

bool FindCurlFunctions(const std::string&, CurlFunctions* functions, std::string*) {
  *functions = {&curl_global_init, &curl_easy_init,    &curl_easy_setopt,  &curl_easy_perform,
                &curl_easy_getinfo, &curl_easy_cleanup, &curl_slist_append, &curl_slist_free_all};
  return true;
}

}  // namespace crash
