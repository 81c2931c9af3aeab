/*
 * Empty base constructor and virtual destructor, so lists can delete tasks through CommandTask
 * pointers.
 */
#include "task/task.h"

CommandTask::CommandTask() {}

CommandTask::~CommandTask() {}
