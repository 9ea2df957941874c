/*
 * Keeps one mutex-guarded map of raw service pointers. The first registration of a name wins and a
 * later one returns false; null services are refused, so null from findService means an unknown
 * name.
 */
#include "core/ServiceRegistry.h"

#include <map>
#include <mutex>

namespace brisant {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, void*> table;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}  // namespace

bool registerService(const std::string& name, void* service)
{
    if (service == nullptr)
        return false;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    return r.table.emplace(name, service).second;
}

void* findService(const std::string& name)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.table.find(name);
    return it == r.table.end() ? nullptr : it->second;
}

}  // namespace brisant
