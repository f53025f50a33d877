#pragma once

// Shader variables: one named value of a custom shader-parameter source.
// The source keeps only pointers; the variable decides what its value is.
// Dynamic variables hold a value set by configuration or scripts, double
// buffered for a render thread; mirrors show another variable's value;
// listeners read a light live.

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/persistent/clonable.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/rtti.h"

#include <cstdint>

#include "lua.h"

namespace vko {

class Light;
class Node;
class Texture;

template <class R> class CustomShaderVariable : public Clonable {
public:
    static constexpr uint32_t TYPE_ID = RTTI::ROOT_TYPE_ID;

    virtual bool is_kind_of(uint32_t type_id) const { return type_id == TYPE_ID; }
    virtual uint32_t type_id() const { return TYPE_ID; }
    virtual void collect_clone_dependencies(CloneManager::DependencySet &dependencies) { (void)dependencies; }
    // Null: the clones of the owner share this variable.
    virtual CustomShaderVariable *clone() const { return nullptr; }
    virtual void remap_clone_references(CloneMapping &mapping) { (void)mapping; }

    virtual R value() = 0;
    // The script value at index; what a family accepts is its own.
    virtual void set_from_script(lua_State *L, int index) = 0;
    // Built-in variables live inside their source: no map deletes them.
    virtual bool is_builtin() const { return false; }
};

using ScalarShaderVariable = CustomShaderVariable<float>;
using Vector3ShaderVariable = CustomShaderVariable<const Vector3 &>;
using Matrix4ShaderVariable = CustomShaderVariable<const Matrix4 &>;
using TextureShaderVariable = CustomShaderVariable<const Texture *>;
using StateShaderVariable = CustomShaderVariable<unsigned int>;

// Scripts and configuration write the game value; the render side reads the
// render value when rendering is deferred, the game value otherwise.
template <class T, class R> class DynamicShaderVariable : public CustomShaderVariable<R>, public RenderStateObject {
public:
    DynamicShaderVariable() : _read(pick_read()) {}
    DynamicShaderVariable(const DynamicShaderVariable &other)
        : CustomShaderVariable<R>(other), RenderStateObject(other), _game_value(other._game_value),
          _render_value(other._render_value), _read(pick_read())
    {
    }
    DynamicShaderVariable &operator=(const DynamicShaderVariable &) = delete;

    R value() override { return *_read; }
    void set_from_script(lua_State *L, int index) override;
    CustomShaderVariable<R> *clone() const override { return new DynamicShaderVariable(*this); }
    void sync(uint32_t flags) override
    {
        if ((flags & RenderStateFreezer::TRANSFORM) != 0)
            _render_value = _game_value;
    }

    // Sets the game value and queues the change for the render side.
    void set(const T &value)
    {
        _game_value = value;
        notify_render_state(this, RenderStateFreezer::TRANSFORM);
    }
    const T &game_value() const { return _game_value; }
    const T &render_value() const { return _render_value; }

    // The element's "value": a light-intensity name or a number (a vector,
    // a rotation "x y z degrees"). Answers true.
    bool read_configured(const Node &element);

private:
    const T *pick_read() const;

    T _game_value{};
    T _render_value{};
    const T *_read;
};

using DynamicScalarVariable = DynamicShaderVariable<float, float>;
using DynamicVector3Variable = DynamicShaderVariable<Vector3, const Vector3 &>;
using DynamicMatrix4Variable = DynamicShaderVariable<Matrix4, const Matrix4 &>;

// Shows another variable of the same kind, which it does not own.
template <class T, class R> class MirrorShaderVariable : public CustomShaderVariable<R> {
public:
    explicit MirrorShaderVariable(CustomShaderVariable<R> *mirrored) : _mirrored(mirrored) {}

    R value() override { return _mirrored->value(); }
    void set_from_script(lua_State *L, int index) override { _mirrored->set_from_script(L, index); }
    CustomShaderVariable<R> *clone() const override { return new MirrorShaderVariable(_mirrored); }
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override
    {
        _mirrored->collect_clone_dependencies(dependencies);
    }

    CustomShaderVariable<R> *mirrored() const { return _mirrored; }

private:
    CustomShaderVariable<R> *_mirrored;
};

// A vector read live from a light through one of its getters. Scripts bind
// the light; until then the value is (0, 0, 0).
class ListenerShaderVariable : public CustomShaderVariable<const Vector3 &> {
public:
    using Getter = const Vector3 &(Light::*)() const;

    explicit ListenerShaderVariable(Getter getter) : _getter(getter) {}

    const Vector3 &value() override;
    // A Light handle binds it; nil or a gone light unbinds it.
    void set_from_script(lua_State *L, int index) override;
    CustomShaderVariable *clone() const override { return new ListenerShaderVariable(*this); }
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    void remap_clone_references(CloneMapping &mapping) override;

    Light *light() const { return _light; }
    void set_light(Light *light) { _light = light; }

protected:
    ListenerShaderVariable() = default;

    Light *_light = nullptr;

private:
    Getter _getter = nullptr;
};

// The same for a getter that answers by value: the answer is kept.
class ListenerShaderVariableByValue : public ListenerShaderVariable {
public:
    using ValueGetter = Vector3 (Light::*)() const;

    explicit ListenerShaderVariableByValue(ValueGetter getter) : _value_getter(getter) {}

    const Vector3 &value() override;
    CustomShaderVariable *clone() const override { return new ListenerShaderVariableByValue(*this); }

private:
    ValueGetter _value_getter;
    Vector3 _cached{0, 0, 0};
};

} // namespace vko
