/* SPDX-License-Identifier: MIT */
/* The public headers, and the helper header installed for plug-in authors,
 * compile as plain C99 and link against libvelkor and the helper library. */
#include <velkor/md5.h>
#include <velkor/prop.h>
#include <velkor/sasl.h>
#include <velkor/saslplug.h>
#include <velkor/saslutil.h>

#include <velkor/plugin_common.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    const char *lang = NULL;
    const char *text = sasl_errstring(SASL_NOUSER, NULL, &lang);
    sasl_utils_t utils;
    memset(&utils, 0, sizeof utils);
    if (sizeof(sasl_utils_t) != 49 * sizeof(void *)) return 1;
    sasl_interact_t prompts[2] = {{SASL_CB_PASS, NULL, NULL, NULL, NULL, 0},
                                  {SASL_CB_LIST_END, NULL, NULL, NULL, NULL, 0}};
    sasl_interact_t *list = prompts;
    if (_plug_find_prompt(&list, SASL_CB_PASS) != &prompts[0]) return 4;
    if (!text || strcmp(text, "user not found") != 0) return 2;
    if (!lang || strcmp(lang, "en-us") != 0) return 3;
    puts(text);
    return 0;
}
