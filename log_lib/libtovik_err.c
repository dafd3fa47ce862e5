/* Error texts by code 0 to 5; the table is exported as ordinary data. */
__attribute__((visibility("default"))) const char *libtovik_err_strs[6] = {
    "no error", "param error", "no enough memory", "not implement", "not ready", "unkonwn error",
};
