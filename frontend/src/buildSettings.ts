// Addresses of the maker's sites, opened in the user's browser (never inside the window).

export const FEEDBACK_BOARD_URL = 'https://feedback.tessarine.app';
