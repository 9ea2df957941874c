#pragma once

#include <string>

namespace brisant {

// Process-wide table from service name to the service object. The registry never owns the
// objects: they live in the start-up routine's scope. Look a service up at each use.
bool registerService(const std::string& name, void* service);
void* findService(const std::string& name);

template <typename Service>
Service* findServiceAs(const std::string& name)
{
    return static_cast<Service*>(findService(name));
}

}  // namespace brisant
