// Services the module start and stop set up and tear down: the agent
// channels and the allocation tracker.
#pragma once

#include <string>

extern "C" {
int kvxudfsr_zormdev_init(void);
int kvxudfsr_zormdev_term(void);
int kvxudfsr_metacache_init(void);
int kvxudfsr_metacache_term(void);
int kvxudfsr_debug_malloc_init(void);
int kvxudfsr_debug_malloc_term(void);
}

namespace kvxudfsr {
bool parse_kernel_version(const char* value, std::string& out);
}
