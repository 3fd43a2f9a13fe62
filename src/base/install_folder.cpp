/*
 * Defines the install folder text that the header declares.
 */
#include "base/install_folder.h"

std::string g_installFolder;
