// The yardstick for the program's start-up: a program that links the same libraries as notifier
// and initialises them the way it does at start-up (the HTTP client, which loads the TLS library,
// one transfer handle and a connection cache), then ends. Whatever
// notifier takes beyond this on an empty recipient list is work of its own.
#include <curl/curl.h>
#include <openssl/evp.h>

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // The identifier cipher's library, which curl loads anyway, is touched as the cipher touches it.
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  const bool made = multi != nullptr && easy != nullptr && cipher != nullptr;
  EVP_CIPHER_CTX_free(cipher);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return made ? 0 : 1;
}
