#pragma once

// Saving and loading games; a load asked for by scripts runs at the next
// frame. Scripts reach it as the global "Save".
//
// A save file is the saved-game block of the World's units, the info value
// scripts give, the info value's offset (uint32) and the magic 26 6B 84 F2;
// save_info writes the info value and the trailer alone. Names are those of
// the saves in the saved-games folder, "save0.sav" to "save9.sav"; another
// name is refused as the caller's argument before anything is opened. A
// save that fails anywhere leaves the old file as it was. The network hands a
// client that drops in the block alone, through save_game and load_game.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <string>

struct lua_State;

namespace vko {

class Archive;
class ScriptSerializer;

class Save;
VKO_SCRIPT_CLASS(Save, "Save", NoScriptBase);

class Save : public Singleton<Save>, public ScriptReferenceBase, public ScriptReference<Save> {
public:
    static constexpr uint32_t TYPE_ID = 0xC9CC8CCE;
    VKO_SCRIPT_OBJECT(Save, push_cached_handle)
    static constexpr uint32_t MAGIC = 0xF2846B26;
    // Where the saves' names live in the virtual file system.
    static constexpr const char *SAVES_FOLDER = "/saves/";

    // The block of the World's units, which lives above this folder.
    class Units {
    public:
        virtual ~Units() = default;
        // The writer and reader of units inside saved script data.
        virtual void register_references(ScriptSerializer &serializer) = 0;
        // False when part of the block could not be written, or a script
        // callback of the save failed (logged).
        virtual bool save_block(Archive &archive, ScriptSerializer &serializer) = 0;
        // Reads the whole block from the archive's start, then applies it;
        // a block that cannot be read raises and changes nothing.
        virtual void load_block(Archive &archive, ScriptSerializer &serializer) = 0;
    };

    Save();
    ~Save() override;

    // Not owned; the units' references are registered with the serializer.
    void set_units(Units *units);
    ScriptSerializer &serializer() { return *_serializer; }

    // The script methods' work. info and options are stack indices of L
    // (0: absent); with_block false is save_info.
    bool save(const std::string &name, lua_State *L, int info, int options, const std::string &text, int number,
              bool with_block);
    bool load(const std::string &name, lua_State *L, int options);
    // Pushes the info value, or nil.
    void load_info(const std::string &name, lua_State *L, int options);
    bool exists(const std::string &name) const;

    // The block alone, into and out of an open archive.
    bool save_game(Archive &archive);
    bool load_game(Archive &archive);

    const std::string &pending_load() const { return _pending_load; }
    // The frame's load of what a script asked for; it never ends the run:
    // a failure is logged, and the pending name is cleared in every case.
    void run_pending_load();

private:
    std::unique_ptr<ScriptSerializer> _serializer;
    Units *_units = nullptr;
    std::string _pending_load;
};

// The trailer's check: false, with "[Save] File is corrupt <name>" on ERR,
// when the magic is missing or the info offset lies beyond the end. The
// position goes back to the start.
bool is_valid_saved_game(Archive &archive, const std::string &name);

} // namespace vko
