/*
 * Gives the eight script classes of playing sounds empty method lists: each definition ignores the
 * ScriptMethods it is handed and adds nothing to it. The definitions are not inline, so they
 * belong in one source file rather than in the header that several may include.
 */
#include "openal/soundinstance.h"

namespace vko {

// Their script methods come with the sound instances.
void ScriptBinding<openal::Instance>::methods(ScriptMethods<openal::Instance> &) {}
void ScriptBinding<openal::SilentInstance>::methods(ScriptMethods<openal::SilentInstance> &) {}
void ScriptBinding<openal::PlayingInstance>::methods(ScriptMethods<openal::PlayingInstance> &) {}
void ScriptBinding<openal::WaveInstance>::methods(ScriptMethods<openal::WaveInstance> &) {}
void ScriptBinding<openal::SequenceInstance>::methods(ScriptMethods<openal::SequenceInstance> &) {}
void ScriptBinding<openal::QueueInstance>::methods(ScriptMethods<openal::QueueInstance> &) {}
void ScriptBinding<openal::ParametricInstance>::methods(ScriptMethods<openal::ParametricInstance> &) {}
void ScriptBinding<openal::AmbientInstance>::methods(ScriptMethods<openal::AmbientInstance> &) {}

} // namespace vko
