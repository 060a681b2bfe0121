/*
 * Defines the two error domain names, each spelled like its constant.
 */
#include "Framework/Terrapos/TPErrorDomain.h"

const std::string kTPErrorDomain = "kTPErrorDomain";
const std::string kTPErrorDomainPrivate = "kTPErrorDomainPrivate";
