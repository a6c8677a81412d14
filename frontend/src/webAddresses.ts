// Addresses of the maker's sites, opened in the user's browser (never inside the window).

export const FEEDBACK_BOARD_URL = 'https://feedback.tessarine.app';
export const RESOURCES_PAGE_URL = 'https://tessarine.app/resources';
export const HELP_SITE_URL = 'https://help.tessarine.app';
