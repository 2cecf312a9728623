#pragma once

// Hands the work-mode manager what a change of mode does to the tasks, the
// pipelines' frame steps and the selection; called once at start-up.
void install_work_mode_actions();
