#pragma once

// The program-wide table of localized texts, keyed by text identifiers;
// made on first use and published as the global "Localizer".
//
// The main thread loads and flushes; the loading thread looks texts up
// meanwhile. Readers take the current table, which is never changed once
// published: load and flush build a new one and put it in its place.

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/singleton.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vko {

class Localizer;
VKO_SCRIPT_CLASS(Localizer, "Localizer", NoScriptBase);

class Localizer : public AutoCreatedSingleton<Localizer>,
                  public ScriptReferenceBase,
                  public ScriptReference<Localizer>,
                  public StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 0x1D846E00;
    VKO_SCRIPT_OBJECT(Localizer, push_cached_handle)

    Localizer();
    ~Localizer() override;

    // Adds the texts of a strings source: a "strings" database entry when
    // the name has neither '.' nor '/', else (or when there is no such
    // entry) an XML file. True at once for a source loaded before; false
    // when it cannot be read.
    bool load(const std::string &source, idstring group);
    // The identifiers added under the group, in the order of adding.
    std::vector<idstring> ids(idstring group);
    // The text, through the calling thread's post-processor; "" and a WRN
    // line when the identifier is unknown.
    std::string lookup(idstring id);
    bool exists(idstring id) const;
    // Empties texts, groups and loaded sources; post-processors stay.
    void flush();
    // Installs the function at the stack index as the calling thread's
    // post-processor (main or loading thread; any other raises).
    void set_post_processor(lua_State *L, int index);

private:
    struct Table;
    std::shared_ptr<const Table> table() const;
    void publish(std::shared_ptr<const Table> table);
    std::string post_process(const ScriptRef &processor, const std::string &text);

    mutable std::mutex _table_lock;  // guards the pointer only
    std::shared_ptr<const Table> _table;
    ScriptRef _main_post_processor;
    ScriptRef _loading_post_processor;
};

} // namespace vko
