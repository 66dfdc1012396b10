#ifndef CLIENT_BASE_DIR_H
#define CLIENT_BASE_DIR_H

// The installation's base directory: the invocation path less its last 10
// characters ("bin/client"), trailing separator kept. A path of 10
// characters or fewer (or none) gives the empty base directory. Returns a new
// string, or null when there is no memory for it.
char *derive_basedir(const char *invocation_path);

// A new string: the base directory followed directly by a relative path, or
// null when there is no memory for it.
char *path_under(const char *basedir, const char *relative);

#endif
